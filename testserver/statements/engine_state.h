#pragma once

// What the engine keeps, shared by the statement handlers. Every handler runs with `mutex` held:
// shared for the statements that only read the model, exclusive for the others.

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "instance/model.h"
#include "statements/engine.h"

namespace quorvel_testserver {

struct SessionFlags {
  bool nocount = false;
  int trancount = 0;
};

struct EngineState {
  EngineOptions options;
  std::string data_dir;
  bool owns_data_dir = false;  // a temporary directory for a memory-only server
  mutable std::shared_mutex mutex;
  Instance instance;
  std::optional<std::string> server_name;
  bool sysxlogins_removed = false;
  // Faults and the log have their own lock, so every statement's short visit to them never
  // waits for the readers of the model.
  mutable std::mutex side_mutex;
  std::vector<Fault> faults;
  std::deque<std::string> statement_log;
  std::map<int, SessionFlags> flags;  // by spid

  // Saves the model after a change; a failure is reported on stderr and the change stays.
  void Persist();
  // Keeps a request in the statement log (bounded, so a flood of large requests cannot exhaust
  // memory) and prints it when verbose. The entry must already have its passwords masked. Takes
  // side_mutex itself.
  void Log(int spid, std::string entry);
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
