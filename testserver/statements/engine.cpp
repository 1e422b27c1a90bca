#include "statements/engine.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <shared_mutex>

#include "instance/files.h"
#include "instance/model.h"
#include "statements/ast.h"
#include "statements/engine_state.h"
#include "statements/executor.h"
#include "statements/messages.h"
#include "statements/statement_log.h"

namespace quorvel_testserver {

struct Engine::State : EngineState {
  using EngineState::EngineState;
};

void EngineState::Persist() {
  std::string error;
  int os_error = 0;
  if (instance.Save(&error, &os_error)) return;
  std::fprintf(stderr, "quorvel-testserver: could not save the instance state: %s\n",
               error.c_str());
  Raise(msg::StateNotSaved(os_error));
}

void EngineState::Revert() {
  const bool saved = instance.SavedWithinChange();
  instance.RollBackChange();
  if (saved) SaveOrWarn();
}

void EngineState::SaveOrWarn() {
  std::string error;
  if (!instance.Save(&error)) {
    std::fprintf(stderr, "quorvel-testserver: could not save the instance state: %s\n",
                 error.c_str());
  }
}

namespace {

// The host name in upper case, the default @@servername.
std::string HostNameUpper() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "LOCALHOST";
  std::string upper(name);
  const size_t dot = upper.find('.');
  if (dot != std::string::npos) upper.resize(dot);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return upper;
}

}  // namespace

Engine::Engine(EngineOptions options) : state_(std::make_unique<State>(std::move(options))) {}

Engine::~Engine() {
  if (state_->owns_data_dir) RemoveTree(state_->data_dir);
}

bool Engine::Initialize(std::string* error) {
  std::lock_guard lock(state_->mutex);
  EngineState& s = *state_;
  s.data_dir = s.options.data_dir;
  if (s.data_dir.empty()) {
    s.data_dir = MakeTemporaryDirectory("quorvel-testserver");
    if (s.data_dir.empty()) {
      if (error) *error = "cannot create a temporary directory for the database files";
      return false;
    }
    s.owns_data_dir = true;
  }
  s.server_name = s.options.server_name ? *s.options.server_name : HostNameUpper();
  InstanceOptions options;
  options.data_dir = s.data_dir;
  options.persistent = !s.options.data_dir.empty();
  options.sa_password = s.options.sa_password;
  options.sample_name = s.options.sample_name;
  std::string why;
  if (!s.instance.Initialize(options, &why)) {
    if (error) *error = why.empty() ? "cannot initialise the instance in " + s.data_dir : why;
    return false;
  }
  return true;
}

const Product& Engine::product() const { return ProductOf(state_->options.generation); }

std::string Engine::data_dir() const {
  std::shared_lock lock(state_->mutex);
  return state_->data_dir;
}

LoginOutcome Engine::Authenticate(const std::string& login, const std::string& password,
                                  const std::string& database) {
  std::shared_lock lock(state_->mutex);
  const Instance& instance = state_->instance;
  LoginOutcome outcome;
  const Login* record = instance.FindLogin(login);
  // Windows logins (DOMAIN\name) have no SQL Server password and cannot log in over TDS here.
  if (!record || login.find('\\') != std::string::npos || (record->xstatus & kDenyLogin) ||
      !instance.PasswordMatches(*record, password)) {
    outcome.errors.push_back(msg::LoginFailed(login));
    return outcome;
  }
  if (!database.empty()) {
    const Database* requested = instance.FindDatabase(database);
    if (!requested) {
      outcome.errors.push_back(msg::CannotOpenLoginDatabase(database));
      outcome.errors.push_back(msg::LoginFailed(login));
      return outcome;
    }
    outcome.database = requested->name;
  } else {
    const Database* fallback = instance.FindDatabaseById(record->default_database_id);
    outcome.database = fallback ? fallback->name : "master";
  }
  outcome.ok = true;
  return outcome;
}

int Engine::OpenSession(const SessionContext& context) {
  std::lock_guard lock(state_->mutex);
  Process process;
  process.login = context.login;
  process.host = context.host;
  process.database = context.database;
  process.program = context.program;
  process.status = "sleeping";
  process.command = "AWAITING COMMAND";
  const int spid = state_->instance.AddProcess(std::move(process));
  state_->flags[spid] = SessionFlags{};
  return spid;
}

void Engine::CloseSession(int spid) {
  std::lock_guard lock(state_->mutex);
  state_->instance.RemoveProcess(spid);
  state_->flags.erase(spid);
}

void Engine::ExecuteBatch(SessionContext& session, const std::string& sql, OutputSink& out) {
  std::vector<Statement> statements;
  ParseError error;
  const bool parsed = ParseBatch(sql, &statements, &error);
  state_->log.Add(session.spid, MaskedBatch(sql));
  Executor executor(*state_, session, out);
  if (parsed) {
    executor.RunBatch(statements);
  } else {
    executor.RunUnparsed(error);
  }
}

void Engine::ExecuteRpc(SessionContext& session, const RpcCall& call, bool last, OutputSink& out) {
  state_->log.Add(session.spid, MaskedRpc(call));
  Executor executor(*state_, session, out);
  executor.RunRpc(call, last);
}

std::vector<DatabaseInfo> Engine::Databases() const {
  std::shared_lock lock(state_->mutex);
  std::vector<DatabaseInfo> list;
  for (const auto& [key, d] : state_->instance.databases()) {
    list.push_back({d.name, d.id, d.data_file, d.log_file});
  }
  return list;
}

std::optional<DatabaseInfo> Engine::FindDatabase(const std::string& name) const {
  std::shared_lock lock(state_->mutex);
  const Database* d = state_->instance.FindDatabase(name);
  if (!d) return std::nullopt;
  return DatabaseInfo{d->name, d->id, d->data_file, d->log_file};
}

namespace {
LoginInfo InfoOf(const Instance& instance, const Login& login) {
  const Database* database = instance.FindDatabaseById(login.default_database_id);
  return LoginInfo{login.name, database ? database->name : "master", login.language, login.xstatus};
}
}  // namespace

std::vector<LoginInfo> Engine::Logins() const {
  std::shared_lock lock(state_->mutex);
  std::vector<LoginInfo> list;
  for (const auto& [key, login] : state_->instance.logins()) {
    list.push_back(InfoOf(state_->instance, login));
  }
  return list;
}

std::optional<LoginInfo> Engine::FindLogin(const std::string& name) const {
  std::shared_lock lock(state_->mutex);
  const Login* login = state_->instance.FindLogin(name);
  if (!login) return std::nullopt;
  return InfoOf(state_->instance, *login);
}

bool Engine::CheckPassword(const std::string& login, const std::string& password) const {
  std::shared_lock lock(state_->mutex);
  const Login* record = state_->instance.FindLogin(login);
  return record && state_->instance.PasswordMatches(*record, password);
}

std::vector<SessionInfo> Engine::Sessions() const {
  std::shared_lock lock(state_->mutex);
  std::vector<SessionInfo> list;
  for (const auto& [spid, p] : state_->instance.processes()) {
    list.push_back(
        {spid, p.login, p.host.value_or(""), p.database, p.program, p.simulated, p.system});
  }
  return list;
}

int Engine::ClientSessionCount() const {
  std::shared_lock lock(state_->mutex);
  int count = 0;
  for (const auto& [spid, p] : state_->instance.processes()) {
    count += (!p.simulated && !p.system) ? 1 : 0;
  }
  return count;
}

int Engine::AddSimulatedSession(const std::optional<std::string>& host,
                                const std::optional<std::string>& database,
                                const std::string& login) {
  std::lock_guard lock(state_->mutex);
  Process process;
  process.login = login;
  process.host = host;
  process.database = database;
  process.status = "sleeping";
  process.command = "AWAITING COMMAND";
  process.simulated = true;
  return state_->instance.AddProcess(std::move(process));
}

void Engine::RemoveSimulatedSession(int spid) {
  std::lock_guard lock(state_->mutex);
  Process* process = state_->instance.FindProcess(spid);
  if (process && process->simulated) state_->instance.RemoveProcess(spid);
}

void Engine::ClearSimulatedSessions() {
  std::lock_guard lock(state_->mutex);
  state_->instance.RemoveSimulatedProcesses();
}

std::optional<std::string> Engine::ServerName() const {
  std::shared_lock lock(state_->mutex);
  return state_->server_name;
}

void Engine::SetServerName(const std::optional<std::string>& name) {
  std::lock_guard lock(state_->mutex);
  state_->server_name = name;
}

void Engine::SetSysxloginsRemoved(bool removed) {
  std::lock_guard lock(state_->mutex);
  state_->sysxlogins_removed = removed;
}

void Engine::AddBulkDatabases(int count, const std::string& name_prefix) {
  std::lock_guard lock(state_->mutex);
  state_->instance.AddBulkDatabases(count, name_prefix);
  state_->SaveOrWarn();
}

void Engine::AddBulkLogins(int count, const std::string& name_prefix) {
  std::lock_guard lock(state_->mutex);
  state_->instance.AddBulkLogins(count, name_prefix);
  state_->SaveOrWarn();
}

void Engine::AddBulkSessions(int count, const std::string& host, const std::string& database) {
  std::lock_guard lock(state_->mutex);
  for (int i = 0; i < count; ++i) {
    Process process;
    process.login = "sa";
    process.host = host;
    process.database = database;
    process.status = "sleeping";
    process.command = "AWAITING COMMAND";
    process.simulated = true;
    state_->instance.AddProcess(std::move(process));
  }
}

SampleFiles Engine::WriteSampleDatabaseFiles(const std::string& name,
                                             const std::string& directory) {
  std::lock_guard lock(state_->mutex);
  const std::string folder = directory.empty() ? state_->data_dir : directory;
  SampleFiles files{JoinPath(folder, name + "_Data.MDF"), JoinPath(folder, name + "_Log.LDF")};
  std::string error;
  if (!MakeDirectories(folder, &error) ||
      !state_->instance.WriteDatabasePair(name, files.mdf, files.ldf, &error)) {
    std::fprintf(stderr, "quorvel-testserver: cannot write the sample files: %s\n", error.c_str());
    return {};
  }
  return files;
}

void Engine::InjectFault(const Fault& fault) { state_->faults.Add(fault); }
void Engine::ClearFaults() { state_->faults.Clear(); }
std::vector<std::string> Engine::StatementLog() const { return state_->log.Entries(); }
void Engine::ClearStatementLog() { state_->log.Clear(); }

}  // namespace quorvel_testserver
