#pragma once

// The seam between the session layer (wire, login, request dispatch, attention) and the layers
// below it (statements and the instance model). The session decodes requests, calls the engine
// and encodes what the engine emits into tokens; the engine never sees bytes of the wire.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quorvel_testserver/server.h"
#include "vocabulary/product.h"
#include "vocabulary/values.h"

namespace quorvel_testserver {

// What the engine emits, in order. The session turns each call into tokens and packets.
class OutputSink {
 public:
  virtual ~OutputSink() = default;
  virtual void BeginResult(const std::vector<Column>& columns) = 0;
  virtual void Row(const std::vector<Value>& values) = 0;
  virtual void Message(const MessageInfo& message) = 0;
  virtual void EnvChangeDatabase(const std::string& new_database,
                                 const std::string& old_database) = 0;
  virtual void ReturnStatus(int32_t status) = 0;
  virtual void Done(DoneKind kind, uint16_t status, uint16_t current_command, int32_t count) = 0;
  // True once the client has sent ATTENTION; the engine then stops emitting and returns.
  virtual bool Cancelled() = 0;
  // A fault asks for the connection to be closed without an answer.
  virtual void DropConnection() = 0;
};

struct SessionContext {
  int spid = 0;
  std::string login;
  std::string host;
  std::string program;
  std::string database = "master";
};

struct LoginOutcome {
  bool ok = false;
  std::string database;             // the database the session starts in
  std::vector<MessageInfo> errors;  // 18456, or 4060 then 18456
};

struct EngineOptions {
  std::string data_dir;  // empty: memory only (files in a temporary dir, removed with the engine)
  std::optional<std::string> server_name;
  std::string sa_password;
  std::string sample_name;
  bool verbose = false;  // the engine prints each request to stderr, passwords masked
  Generation generation = Generation::k2000;
};

class Engine {
 public:
  explicit Engine(EngineOptions options);
  ~Engine();

  // Loads the saved state from the data dir, or creates the initial instance and its files.
  bool Initialize(std::string* error);
  std::string data_dir() const;  // where the database files are, the temporary dir included
  // The SQL Server the instance stands in for; fixed for the engine's life.
  const Product& product() const;

  LoginOutcome Authenticate(const std::string& login, const std::string& password,
                            const std::string& database);
  // Registers a logged-in client session (spid from 51 upward) and forgets it again.
  int OpenSession(const SessionContext& context);
  void CloseSession(int spid);

  // A SQL batch (the text already decoded from UCS-2). Emits every token of the answer,
  // ending with a DONE without kDoneMore.
  void ExecuteBatch(SessionContext& session, const std::string& sql, OutputSink& out);
  // One RPC of a request. Emits its tokens ending with DONEPROC; `last` says whether it is the
  // last RPC of the request (kDoneMore otherwise).
  void ExecuteRpc(SessionContext& session, const RpcCall& call, bool last, OutputSink& out);

  // The model and the faults, as Server exposes them.
  std::vector<DatabaseInfo> Databases() const;
  std::optional<DatabaseInfo> FindDatabase(const std::string& name) const;
  std::vector<LoginInfo> Logins() const;
  std::optional<LoginInfo> FindLogin(const std::string& name) const;
  bool CheckPassword(const std::string& login, const std::string& password) const;
  std::vector<SessionInfo> Sessions() const;
  int ClientSessionCount() const;
  // A nullopt host is a NULL host name.
  int AddSimulatedSession(const std::optional<std::string>& host,
                          const std::optional<std::string>& database, const std::string& login);
  void RemoveSimulatedSession(int spid);
  void ClearSimulatedSessions();
  // @@servername, and the server field of every message; nullopt while it is NULL (messages then
  // carry an empty name). The engine is its only owner.
  std::optional<std::string> ServerName() const;
  void SetServerName(const std::optional<std::string>& name);
  void SetSysxloginsRemoved(bool removed);
  void AddBulkDatabases(int count, const std::string& name_prefix);
  void AddBulkLogins(int count, const std::string& name_prefix);
  void AddBulkSessions(int count, const std::string& host, const std::string& database);
  SampleFiles WriteSampleDatabaseFiles(const std::string& name, const std::string& directory);
  void InjectFault(const Fault& fault);
  void ClearFaults();
  std::vector<std::string> StatementLog() const;
  void ClearStatementLog();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quorvel_testserver
