#pragma once

// The system tables a query can read, beside the queries that read them:
// master.dbo.sysxlogins and master.dbo.sysdatabases, built from the instance model.

#include <optional>
#include <string>
#include <vector>

#include "statements/engine_state.h"
#include "statements/query.h"

namespace quorvel_testserver {

// The table a FROM names (its parts as written, [server.]database.owner.table), or nullopt when
// there is none of that name. Runs with the model's lock held.
std::optional<TableData> SystemTable(const EngineState& state, const SessionContext& session,
                                     const std::vector<std::string>& parts);

}  // namespace quorvel_testserver
