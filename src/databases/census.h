#pragma once

// Who is connected to one database.

#include <QString>
#include <cstdint>

#include "shell/data_access_error.h"

namespace quorvel {

// Runs "EXEC sp_who ", keeps the rows whose dbname is the name (client-side LIKE filter),
// leaves their host names, trimmed, each followed by CR LF, in ResultText and returns how many
// there were (at most 32767). A host name that is null adds no line. Shows nothing itself. A
// census that could not be taken (the statement failed, or its answer has no dbname column) is
// an error, never a count of 0: "nobody is connected" must not stand for "nobody could tell";
// ResultText is then empty text.
Result<int16_t> CountConnections(const QString& name);

}  // namespace quorvel
