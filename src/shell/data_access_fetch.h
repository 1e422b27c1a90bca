#pragma once

// The fetch engine: runs one text on a statement handle and reads its whole answer, every
// result, into a record set held on the client.

#include <sql.h>

#include <QString>
#include <cstdint>
#include <memory>

#include "shell/data_access.h"

namespace quorvel {

// The record set is the first result that has columns (an empty one with no columns when none
// had). *records_affected, when given, receives the count of the last statement without rows
// that reported one, or -1 when none did; after an error it is left as it was.
Result<std::unique_ptr<Recordset>> ExecuteAndFetch(SQLHSTMT statement, const QString& text,
                                                   int32_t* records_affected);

}  // namespace quorvel
