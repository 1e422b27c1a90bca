#include "support/bench_server.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "quorvel_testserver/server.h"
#include "shell/app_settings.h"
#include "shell/data_access.h"
#include "shell/server_connection.h"
#include "support/server_fixture.h"

namespace quorvel::bench {
namespace {

constexpr char kSaPassword[] = "bench-Pw1";

[[noreturn]] void RunChild(const ServerContents& contents, int ready, int alive) {
  {
    quorvel_testserver::ServerOptions options;
    options.sa_password = kSaPassword;
    quorvel::testing::InProcessServer server(options);
    if (server.server() == nullptr) _exit(1);
    const int existing_databases = static_cast<int>(server->Databases().size());
    std::fprintf(stderr, "test server: adding %d logins, %d databases, %d sessions...\n",
                 contents.logins, contents.databases,
                 contents.matching_sessions + contents.other_sessions);
    if (contents.logins > 0) server->AddBulkLogins(contents.logins, "bulk_login_");
    if (contents.databases > existing_databases) {
      server->AddBulkDatabases(contents.databases - existing_databases, "bulk_db_");
    }
    if (contents.matching_sessions > 0) {
      server->AddBulkSessions(contents.matching_sessions, "WS-MATCH", contents.census_database);
    }
    if (contents.other_sessions > 0) {
      server->AddBulkSessions(contents.other_sessions, "WS-OTHER", "other_db");
    }
    const uint16_t port = server.port();
    if (write(ready, &port, sizeof port) != sizeof port) _exit(1);
    char byte;
    while (read(alive, &byte, 1) > 0) {
    }
  }
  _exit(0);
}

}  // namespace

std::unique_ptr<ServerChild> ServerChild::Start(const ServerContents& contents) {
  int ready[2];
  int alive[2];
  if (pipe(ready) != 0) return nullptr;
  if (pipe(alive) != 0) {
    close(ready[0]);
    close(ready[1]);
    return nullptr;
  }
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    close(alive[1]);
    RunChild(contents, ready[1], alive[0]);
  }
  close(ready[1]);
  close(alive[0]);
  std::unique_ptr<ServerChild> child(new ServerChild());
  child->pid_ = pid;
  child->keep_alive_ = alive[1];
  if (pid < 0 || read(ready[0], &child->port_, sizeof child->port_) != sizeof child->port_) {
    child->port_ = 0;
  }
  close(ready[0]);
  if (child->port_ == 0) return nullptr;
  return child;
}

ServerChild::~ServerChild() {
  if (keep_alive_ >= 0) close(keep_alive_);
  if (pid_ > 0) waitpid(pid_, nullptr, 0);
}

QString ServerChild::DataSource() const { return QStringLiteral("127.0.0.1,%1").arg(port_); }

QString ServerChild::SaPassword() { return QString::fromLatin1(kSaPassword); }

bool ConnectProgram(const ServerChild& server) {
  AppSettingsRecord& settings = AppSettings();
  settings = AppSettingsRecord();
  settings.ServerName = server.DataSource();
  settings.AdminLogin = QStringLiteral("sa");
  settings.AdminPassword = ServerChild::SaPassword();
  settings.UserLogin = QStringLiteral("tevra_prog");
  settings.CommandTimeout = 0;
  return OpenConnection();
}

bool ProgramConnections::Add(const ServerChild& server) {
  std::unique_ptr<Connection> previous = std::move(ServerConnection());
  const bool opened = ConnectProgram(server);
  if (opened) aside_[server.port()] = std::move(ServerConnection());
  ServerConnection() = std::move(previous);
  return opened;
}

void ProgramConnections::Use(const ServerChild& server) {
  if (in_use_ == server.port()) return;
  if (in_use_ != 0) aside_[in_use_] = std::move(ServerConnection());
  ServerConnection() = std::move(aside_[server.port()]);
  in_use_ = server.port();
}

}  // namespace quorvel::bench
