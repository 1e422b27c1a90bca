#pragma once

// A TCP socket on an ephemeral loopback port, closed with the object: bound only, connections
// to it are refused at once (nothing is there); listening, the kernel takes them and nobody
// answers unless the test does. Either way no one else gets the port meanwhile.

#include <QString>
#include <cstdint>
#include <string_view>

namespace quorvel::testing {

class LoopbackPort {
 public:
  explicit LoopbackPort(bool listening);
  ~LoopbackPort();
  LoopbackPort(const LoopbackPort&) = delete;
  LoopbackPort& operator=(const LoopbackPort&) = delete;

  int fd() const { return fd_; }
  uint16_t port() const { return port_; }
  // "127.0.0.1,PORT", what ServerName must hold to reach it.
  QString DataSource() const;

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Sends all of bytes on a socket (a signal in between is no failure); false once the peer is gone.
bool SendAll(int fd, std::string_view bytes);

// The program's OLE DB connection string for this server, login and password.
QString OleDbConnectionString(const QString& server, const QString& login, const QString& password);

}  // namespace quorvel::testing
