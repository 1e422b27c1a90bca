#pragma once

// What the engine keeps, shared by the statement handlers. Every handler runs with `mutex` held:
// shared for the statements that only read the model, exclusive for the others.

#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "instance/model.h"
#include "statements/engine.h"
#include "statements/faults.h"
#include "statements/statement_log.h"

namespace quorvel_testserver {

struct SessionFlags {
  bool nocount = false;
  int trancount = 0;
};

struct EngineState {
  explicit EngineState(EngineOptions engine_options)
      : options(std::move(engine_options)), log(options.verbose) {}

  EngineOptions options;
  std::string data_dir;
  bool owns_data_dir = false;  // a temporary directory for a memory-only server
  mutable std::shared_mutex mutex;
  Instance instance;
  // The one owner of the server's name: @@servername and the server field of messages.
  std::optional<std::string> server_name;
  bool sysxlogins_removed = false;
  std::map<int, SessionFlags> flags;  // by spid
  // Faults and the log have locks of their own.
  FaultTable faults;
  StatementLog log;

  // Saves the model within a change (the executor opens one around each statement that may
  // write). When the state file cannot be written it raises SqlError, and the executor, catching
  // it, rolls the change back, so nothing is acknowledged that a restart would lose.
  void Persist();
  // Undoes the change so far; when part of it was saved already, saves the state as it was.
  void Revert();
  // Outside a statement (the library's bulk additions): a failure is reported on stderr.
  void SaveOrWarn();
};

// One procedure call, with its arguments resolved to values. A name is folded to lower case
// with its '@'; an empty name marks a positional argument.
struct ProcArgument {
  std::string name;
  Value value;
  bool is_default = false;
};

struct Call {
  EngineState& state;
  SessionContext& session;
  SessionFlags& flags;
  OutputSink& out;
  std::string procedure;  // folded
};

bool IsSystemProcedure(const std::string& folded_name);
// The procedure an RPC names by id (10 is sp_executesql); empty for an id without one.
std::string ProcedureNameForId(uint16_t id);
// The last part of a qualified name: master.dbo.sp_who names sp_who.
std::string LastNamePart(const std::string& name);
// Runs the procedure and answers its return status; throws SqlError on failure.
int32_t RunProcedure(Call& call, const std::vector<ProcArgument>& arguments);

// BACKUP DATABASE / RESTORE DATABASE with every value resolved.
struct BackupRequest {
  bool restore = false;
  std::string database;
  std::vector<std::string> disks;
  std::map<std::string, std::optional<std::string>> options;  // folded name -> value
  std::vector<std::pair<std::string, std::string>> moves;     // logical name -> path
};

// Throws SqlError, ending with 3013, on failure.
void RunBackupOrRestore(Call& call, const BackupRequest& request);

// The caller's server role bits.
uint32_t CallerRoles(const Call& call);

}  // namespace quorvel_testserver
