#include "quorvel_testserver/server.h"

#include "session/listener.h"
#include "statements/engine.h"

namespace quorvel_testserver {
namespace {

EngineOptions ToEngineOptions(const ServerOptions& o) {
  EngineOptions e;
  e.data_dir = o.data_dir;
  e.server_name = o.server_name;
  e.sa_password = o.sa_password;
  e.sample_name = o.sample_name;
  e.verbose = o.verbose;
  e.generation = o.generation;
  return e;
}

}  // namespace

std::optional<Generation> ParseGeneration(std::string_view text) {
  if (text == "2000") return Generation::k2000;
  if (text == "7.0") return Generation::k70;
  return std::nullopt;
}

const char* GenerationName(Generation generation) {
  return generation == Generation::k70 ? "7.0" : "2000";
}

Server::Server(ServerOptions options)
    : options_(std::move(options)), engine_(std::make_unique<Engine>(ToEngineOptions(options_))) {}

Server::~Server() { Stop(); }

bool Server::Start(std::string* error) {
  std::string ignored;
  if (!error) error = &ignored;
  std::lock_guard lock(mu_);
  if (listener_) return true;
  if (!initialized_) {
    if (!engine_->Initialize(error)) return false;
    initialized_ = true;
  }
  ListenerOptions l;
  l.host = options_.listen_host;
  l.port = options_.port;
  l.max_connections = options_.max_connections;
  l.verbose = options_.verbose;
  auto listener = std::make_unique<Listener>(*engine_, l);
  if (!listener->Start(error)) return false;
  listener_ = std::move(listener);
  return true;
}

void Server::Stop() {
  std::unique_ptr<Listener> listener;
  {
    std::lock_guard lock(mu_);
    listener.swap(listener_);
  }
  if (listener) listener->Stop();
}

uint16_t Server::port() const {
  std::lock_guard lock(mu_);
  return listener_ ? listener_->port() : 0;
}

std::string Server::data_dir() const { return engine_->data_dir(); }

std::vector<DatabaseInfo> Server::Databases() const { return engine_->Databases(); }
std::optional<DatabaseInfo> Server::FindDatabase(const std::string& name) const {
  return engine_->FindDatabase(name);
}
std::vector<LoginInfo> Server::Logins() const { return engine_->Logins(); }
std::optional<LoginInfo> Server::FindLogin(const std::string& name) const {
  return engine_->FindLogin(name);
}
bool Server::CheckPassword(const std::string& login, const std::string& password) const {
  return engine_->CheckPassword(login, password);
}
std::vector<SessionInfo> Server::Sessions() const { return engine_->Sessions(); }
int Server::ClientSessionCount() const { return engine_->ClientSessionCount(); }
int Server::ConnectionsAccepted() const {
  std::lock_guard lock(mu_);
  return listener_ ? listener_->accepted_connections() : 0;
}

int Server::AddSimulatedSession(const std::string& host, const std::optional<std::string>& database,
                                const std::string& login) {
  return engine_->AddSimulatedSession(host, database, login);
}
int Server::AddSimulatedSessionWithoutHost(const std::optional<std::string>& database,
                                           const std::string& login) {
  return engine_->AddSimulatedSession(std::nullopt, database, login);
}
void Server::RemoveSimulatedSession(int spid) { engine_->RemoveSimulatedSession(spid); }
void Server::ClearSimulatedSessions() { engine_->ClearSimulatedSessions(); }

void Server::SetServerName(const std::optional<std::string>& name) { engine_->SetServerName(name); }

void Server::SetSysxloginsRemoved(bool removed) { engine_->SetSysxloginsRemoved(removed); }
void Server::AddBulkDatabases(int count, const std::string& name_prefix) {
  engine_->AddBulkDatabases(count, name_prefix);
}
void Server::AddBulkLogins(int count, const std::string& name_prefix) {
  engine_->AddBulkLogins(count, name_prefix);
}
void Server::AddBulkSessions(int count, const std::string& host, const std::string& database) {
  engine_->AddBulkSessions(count, host, database);
}
SampleFiles Server::WriteSampleDatabaseFiles(const std::string& name,
                                             const std::string& directory) {
  return engine_->WriteSampleDatabaseFiles(name, directory);
}
void Server::InjectFault(const Fault& fault) { engine_->InjectFault(fault); }
void Server::ClearFaults() { engine_->ClearFaults(); }
std::vector<std::string> Server::StatementLog() const { return engine_->StatementLog(); }
void Server::ClearStatementLog() { engine_->ClearStatementLog(); }

}  // namespace quorvel_testserver
