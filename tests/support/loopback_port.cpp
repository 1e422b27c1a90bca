#include "support/loopback_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "shell/app_settings.h"
#include "shell/connection_string.h"

namespace quorvel::testing {

LoopbackPort::LoopbackPort(bool listening) {
  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  if (listening) listen(fd_, 16);
}

LoopbackPort::~LoopbackPort() { close(fd_); }

QString LoopbackPort::DataSource() const { return QStringLiteral("127.0.0.1,%1").arg(port_); }

bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

QString OleDbConnectionString(const QString& server, const QString& login,
                              const QString& password) {
  AppSettingsRecord settings;
  settings.ServerName = server;
  settings.AdminLogin = login;
  settings.AdminPassword = password;
  return BuildConnectionString(settings);
}

}  // namespace quorvel::testing
