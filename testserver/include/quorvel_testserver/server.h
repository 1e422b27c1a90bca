#pragma once

// quorvel-testserver as a library: a TDS server that behaves as a SQL Server 2000 instance (TDS
// 7.1) or, asked to, as a SQL Server 7.0 instance (TDS 7.0). Tests start it on an ephemeral
// loopback port, look at and change its model, inject faults and stop it. Strings are UTF-8.
// Every member is safe to call from any thread.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel_testserver {

// The SQL Server of the 7.0/2000 generation the instance stands in for.
enum class Generation {
  k2000,  // SQL Server 2000 SP4: PRELOGIN, TDS 7.1 (7.0 for a client that asks for it)
  k70,    // SQL Server 7.0 SP4: no PRELOGIN, TDS 7.0 only
};

// "2000" and "7.0"; nullopt for any other text.
std::optional<Generation> ParseGeneration(std::string_view text);
const char* GenerationName(Generation generation);

struct ServerOptions {
  std::string listen_host = "127.0.0.1";
  int port = 1433;                         // 0 picks a free port
  std::string data_dir;                    // empty: memory only (database files in a temp dir)
  std::optional<std::string> server_name;  // default: the host name in upper case
  std::string sa_password;                 // empty unless given (a warning is printed)
  bool verbose = false;                    // log connections and statements, never a password
  std::string sample_name = "Harvix";      // detached sample pair left in the data dir; "" none
  int max_connections = 1000;              // connections past this are refused
  Generation generation = Generation::k2000;
};

// A statement pattern is a procedure name ("sp_databases") or a statement's first keyword
// ("BACKUP", "SELECT"), compared without regard to letter case.
enum class FaultAction {
  kFail,            // answer the error instead of running the statement
  kDelay,           // wait delay_ms (ending early on ATTENTION), then run normally
  kReportCount,     // run normally but report row_count in the final DONE/DONEPROC
  kDropConnection,  // close the connection without an answer
  kEmptyResult,     // run normally but send each result set's columns without its rows (on
                    // sp_executesql itself it leaves the answer whole)
};

struct Fault {
  std::string pattern;
  FaultAction action = FaultAction::kFail;
  bool once = true;  // false: every matching statement until ClearFaults
  int32_t error_number = 50000;
  uint8_t error_class = 16;
  std::string error_text;
  // kFail only: further error messages sent after the first, for one statement.
  std::vector<std::pair<int32_t, std::string>> extra_errors;
  int delay_ms = 0;
  int32_t row_count = 0;
};

struct LoginInfo {
  std::string name;
  std::string default_database;
  std::string language;
  uint32_t xstatus = 0;  // 16 sysadmin, 32 securityadmin, ... as in sysxlogins
};

struct DatabaseInfo {
  std::string name;
  int id = 0;
  std::string data_file;
  std::string log_file;
};

struct SessionInfo {
  int spid = 0;
  std::string login;
  std::string host;
  std::optional<std::string> database;  // nullopt: the process has no database
  std::string program;
  bool simulated = false;
  bool system = false;
};

struct SampleFiles {
  std::string mdf;
  std::string ldf;
};

class Engine;
class Listener;

class Server {
 public:
  explicit Server(ServerOptions options);
  ~Server();  // stops
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Loads or creates the instance, binds and starts serving. False with *error on failure.
  bool Start(std::string* error);
  void Stop();
  uint16_t port() const;
  std::string data_dir() const;  // where database files live (a temp dir when memory only)
  Generation generation() const { return options_.generation; }

  // The model.
  std::vector<DatabaseInfo> Databases() const;
  std::optional<DatabaseInfo> FindDatabase(const std::string& name) const;  // case-insensitive
  std::vector<LoginInfo> Logins() const;
  std::optional<LoginInfo> FindLogin(const std::string& name) const;
  bool CheckPassword(const std::string& login, const std::string& password) const;
  std::vector<SessionInfo> Sessions() const;  // system, client and simulated, by spid
  int ClientSessionCount() const;             // open client connections that logged in
  // Every TCP connection accepted since Start, whether or not it logged in.
  int ConnectionsAccepted() const;

  // A simulated workstation session; returns its spid. A nullopt database lists as NULL.
  int AddSimulatedSession(const std::string& host, const std::optional<std::string>& database,
                          const std::string& login = "sa");
  // The same with a NULL host name (sp_who answers NULL; Sessions() lists an empty host).
  int AddSimulatedSessionWithoutHost(const std::optional<std::string>& database,
                                     const std::string& login = "sa");
  void RemoveSimulatedSession(int spid);
  void ClearSimulatedSessions();

  // nullopt makes SELECT @@servername answer NULL.
  void SetServerName(const std::optional<std::string>& name);
  // Removes (or brings back) master.dbo.sysxlogins: queries on it then answer 208.
  void SetSysxloginsRemoved(bool removed);

  // Benchmarks: many records at once (databases without files, logins, sessions).
  void AddBulkDatabases(int count, const std::string& name_prefix);
  void AddBulkLogins(int count, const std::string& name_prefix);
  void AddBulkSessions(int count, const std::string& host, const std::string& database);

  // Writes a detached database file pair NAME_Data.MDF / NAME_Log.LDF into the directory.
  SampleFiles WriteSampleDatabaseFiles(const std::string& name, const std::string& directory);

  void InjectFault(const Fault& fault);
  void ClearFaults();

  // Every request received since the last clear: a batch as its text, an RPC as
  // "RPC name(@p1=value, ...)" (sp_executesql: the statement with its parameters).
  std::vector<std::string> StatementLog() const;
  void ClearStatementLog();

  // The largest request message the server accepts, in bytes.
  static constexpr size_t kMaxRequestBytes = 8 * 1024 * 1024;

 private:
  ServerOptions options_;
  std::unique_ptr<Engine> engine_;
  mutable std::mutex mu_;  // guards listener_ and the fields below
  std::unique_ptr<Listener> listener_;
  bool initialized_ = false;
};

}  // namespace quorvel_testserver
