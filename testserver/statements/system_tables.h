#pragma once

// The system tables a query can read, beside the queries that read them:
// master.dbo.sysxlogins and master.dbo.sysdatabases, read in place from the instance model.

#include <memory>
#include <string>
#include <vector>

#include "statements/engine_state.h"
#include "statements/query.h"

namespace quorvel_testserver {

// The table a FROM names (its parts as written, [server.]database.owner.table), or null when
// there is none of that name. It reads the model as it is: use it under the model's lock.
std::unique_ptr<Table> SystemTable(const EngineState& state, const SessionContext& session,
                                   const std::vector<std::string>& parts);

}  // namespace quorvel_testserver
