#pragma once

// Test servers for the benchmarks, each in a child process forked before this process starts a
// thread, so that the CPU time and the memory measured here are the client's alone.

#include <sys/types.h>

#include <QString>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "shell/data_access.h"

namespace quorvel::bench {

// What a server holds besides its own start-up contents.
struct ServerContents {
  int logins = 0;
  int databases = 0;
  // Sessions using census_database, and sessions using another database.
  int matching_sessions = 0;
  int other_sessions = 0;
  std::string census_database = "census_target";
};

class ServerChild {
 public:
  // Null when the child did not start; call before QApplication and before any thread.
  static std::unique_ptr<ServerChild> Start(const ServerContents& contents);
  ~ServerChild();
  ServerChild(const ServerChild&) = delete;
  ServerChild& operator=(const ServerChild&) = delete;

  uint16_t port() const { return port_; }
  // "127.0.0.1,PORT", what ServerName must hold to reach it.
  QString DataSource() const;
  static QString SaPassword();

 private:
  ServerChild() = default;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  int keep_alive_ = -1;  // the parent's end of the pipe; closing it stops the child
};

// Points AppSettings at the server and opens ServerConnection; false when it did not open.
bool ConnectProgram(const ServerChild& server);

// The program's connection to each of several servers, one of them in ServerConnection at a
// time: a benchmark puts the connection of its server in place before it runs.
class ProgramConnections {
 public:
  // Opens a connection to the server and keeps it aside; false when it did not open.
  bool Add(const ServerChild& server);
  // Puts the server's connection into ServerConnection (keeping the one there aside).
  void Use(const ServerChild& server);

 private:
  std::map<uint16_t, std::unique_ptr<Connection>> aside_;
  uint16_t in_use_ = 0;  // whose connection ServerConnection holds; 0 for none of these
};

}  // namespace quorvel::bench
