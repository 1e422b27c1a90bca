#pragma once

#include <QString>
#include <cstdint>

namespace quorvel {

// Runs "EXEC sp_who ", keeps the rows whose dbname is the name (client-side LIKE filter),
// leaves their host names, trimmed, each followed by CR LF, in ResultText and returns how many
// there were. Never shows anything and never fails towards its caller.
int16_t CountConnections(const QString& name);

}  // namespace quorvel
