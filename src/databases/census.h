#pragma once

// Who is connected to one database.

#include <QString>
#include <cstdint>

namespace quorvel {

// Runs "EXEC sp_who ", keeps the rows whose dbname is the name (client-side LIKE filter),
// leaves their host names, trimmed, each followed by CR LF, in ResultText and returns how many
// there were (at most 32767). A host name that is null adds no line. Never shows anything and
// never fails towards its caller: when the statement cannot be run the answer is 0 and
// ResultText empty text.
int16_t CountConnections(const QString& name);

}  // namespace quorvel
