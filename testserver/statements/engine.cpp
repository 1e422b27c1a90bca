#include "statements/engine.h"

#include <algorithm>
#include <cctype>
#include <mutex>

namespace quorvel_testserver {

struct Engine::State {
  EngineOptions options;
  mutable std::mutex mutex;
  std::optional<std::string> server_name;
  int next_spid = 51;
  std::vector<SessionInfo> sessions;
  std::vector<std::string> statement_log;
};

namespace {

std::string Trimmed(const std::string& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  return text.substr(begin, end - begin);
}

bool EqualsNoCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

Engine::Engine(EngineOptions options) : state_(std::make_unique<State>()) {
  state_->options = std::move(options);
  state_->server_name = state_->options.server_name;
}

Engine::~Engine() = default;

bool Engine::Initialize(std::string* /*error*/) { return true; }

std::string Engine::data_dir() const { return state_->options.data_dir; }

LoginOutcome Engine::Authenticate(const std::string& login, const std::string& password,
                                  const std::string& /*database*/) {
  LoginOutcome outcome;
  if (login == "sa" && password == state_->options.sa_password) {
    outcome.ok = true;
    outcome.database = "master";
    return outcome;
  }
  outcome.errors.push_back({18456, 1, 14, "Login failed for user '" + login + "'.", "", 1});
  return outcome;
}

int Engine::OpenSession(const SessionContext& context) {
  std::lock_guard lock(state_->mutex);
  SessionInfo info;
  info.spid = state_->next_spid++;
  info.login = context.login;
  info.host = context.host;
  info.database = context.database;
  info.program = context.program;
  state_->sessions.push_back(info);
  return info.spid;
}

void Engine::CloseSession(int spid) {
  std::lock_guard lock(state_->mutex);
  std::erase_if(state_->sessions, [spid](const SessionInfo& s) { return s.spid == spid; });
}

void Engine::ExecuteBatch(SessionContext& /*session*/, const std::string& sql, OutputSink& out) {
  {
    std::lock_guard lock(state_->mutex);
    state_->statement_log.push_back(sql);
  }
  if (EqualsNoCase(Trimmed(sql), "SELECT @@servername")) {
    out.BeginResult({Column{"", ColumnType::kNVarChar, 128, true}});
    std::optional<std::string> name;
    {
      std::lock_guard lock(state_->mutex);
      name = state_->server_name;
    }
    out.Row({name ? Value(*name) : Value()});
    out.Done(DoneKind::kDone, kDoneCount, 0xC1, 1);
    return;
  }
  out.Message({170, 15, 16, "Line 1: Incorrect syntax near '" + Trimmed(sql) + "'.", "", 1});
  out.Done(DoneKind::kDone, kDoneError, 0, 0);
}

void Engine::ExecuteRpc(SessionContext& /*session*/, const RpcCall& call, bool last,
                        OutputSink& out) {
  out.Message({2812, 62, 16, "Could not find stored procedure '" + call.procedure + "'.", "", 1});
  out.Done(DoneKind::kDoneProc, static_cast<uint16_t>(kDoneError | (last ? 0 : kDoneMore)), 0, 0);
}

std::vector<DatabaseInfo> Engine::Databases() const { return {}; }
std::optional<DatabaseInfo> Engine::FindDatabase(const std::string&) const { return {}; }
std::vector<LoginInfo> Engine::Logins() const { return {}; }
std::optional<LoginInfo> Engine::FindLogin(const std::string&) const { return {}; }
bool Engine::CheckPassword(const std::string&, const std::string&) const { return false; }
std::vector<SessionInfo> Engine::Sessions() const {
  std::lock_guard lock(state_->mutex);
  return state_->sessions;
}
int Engine::ClientSessionCount() const { return 0; }
int Engine::AddSimulatedSession(const std::string&, const std::optional<std::string>&,
                                const std::string&) {
  return 0;
}
void Engine::RemoveSimulatedSession(int) {}
void Engine::ClearSimulatedSessions() {}
void Engine::SetServerName(const std::optional<std::string>& name) {
  std::lock_guard lock(state_->mutex);
  state_->server_name = name;
}
void Engine::SetSysxloginsRemoved(bool) {}
void Engine::AddBulkDatabases(int, const std::string&) {}
void Engine::AddBulkLogins(int, const std::string&) {}
void Engine::AddBulkSessions(int, const std::string&, const std::string&) {}
SampleFiles Engine::WriteSampleDatabaseFiles(const std::string&, const std::string&) { return {}; }
void Engine::InjectFault(const Fault&) {}
void Engine::ClearFaults() {}
std::vector<std::string> Engine::StatementLog() const {
  std::lock_guard lock(state_->mutex);
  return state_->statement_log;
}
void Engine::ClearStatementLog() {
  std::lock_guard lock(state_->mutex);
  state_->statement_log.clear();
}

}  // namespace quorvel_testserver
