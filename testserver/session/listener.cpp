#include "session/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "session/connection.h"

namespace quorvel_testserver {
namespace {

std::string PeerName(const sockaddr_storage& addr) {
  char host[NI_MAXHOST] = {};
  char port[NI_MAXSERV] = {};
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&addr), sizeof addr, host, sizeof host, port,
                  sizeof port, NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return "?";
  }
  return std::string(host) + ":" + port;
}

}  // namespace

Listener::Listener(Engine& engine, ListenerOptions options)
    : options_(std::move(options)), shared_(engine, options_.verbose) {}

Listener::~Listener() { Stop(); }

bool Listener::Start(std::string* error) {
  if (started_) return true;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string port_text = std::to_string(options_.port);
  const int gai = getaddrinfo(options_.host.empty() ? nullptr : options_.host.c_str(),
                              port_text.c_str(), &hints, &found);
  if (gai != 0) {
    *error = "cannot resolve " + options_.host + ": " + gai_strerror(gai);
    return false;
  }
  std::string last = "no address";
  for (addrinfo* a = found; a; a = a->ai_next) {
    const int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last = std::strerror(errno);
      continue;
    }
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, a->ai_addr, a->ai_addrlen) != 0 || listen(fd, SOMAXCONN) != 0) {
      last = std::strerror(errno);
      close(fd);
      continue;
    }
    listen_fd_ = fd;
    break;
  }
  freeaddrinfo(found);
  if (listen_fd_ < 0) {
    *error = "cannot listen on " + options_.host + ":" + port_text + ": " + last;
    return false;
  }
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&bound), &len);
  port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                            : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  if (pipe2(wake_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    close(listen_fd_);
    listen_fd_ = -1;
    return false;
  }
  shared_.set_stopping(false);
  started_ = true;
  accept_thread_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void Listener::Stop() {
  if (!started_) return;
  shared_.set_stopping(true);
  const char wake = 1;
  (void)!write(wake_pipe_[1], &wake, 1);
  if (accept_thread_.joinable()) accept_thread_.join();
  close(listen_fd_);
  close(wake_pipe_[0]);
  close(wake_pipe_[1]);
  listen_fd_ = wake_pipe_[0] = wake_pipe_[1] = -1;
  std::list<Slot> slots;
  {
    std::lock_guard lock(slots_mu_);
    slots.splice(slots.end(), slots_);
  }
  for (Slot& s : slots) s.connection->Shutdown();
  for (Slot& s : slots) {
    if (s.thread.joinable()) s.thread.join();
  }
  started_ = false;
}

void Listener::ReapFinished() {
  std::list<Slot> done;
  {
    std::lock_guard lock(slots_mu_);
    for (auto it = slots_.begin(); it != slots_.end();) {
      auto next = std::next(it);
      if (it->finished) done.splice(done.end(), slots_, it);
      it = next;
    }
  }
  for (Slot& s : done) s.thread.join();
}

void Listener::AcceptLoop() {
  while (!shared_.stopping()) {
    ReapFinished();
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    if (poll(p, 2, 200) <= 0 || !(p[0].revents & POLLIN)) continue;
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    const int fd = accept4(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE) {
        shared_.Log(std::string("accept: ") + std::strerror(errno));
        usleep(50 * 1000);
      }
      continue;
    }
    const std::string peer = PeerName(addr);
    ++accepted_;
    if (open_.load() >= options_.max_connections) {
      shared_.Log(peer + ": refused, " + std::to_string(options_.max_connections) +
                  " connections open already");
      close(fd);
      continue;
    }
    shared_.Trace(peer + ": connected");
    ++open_;
    std::lock_guard lock(slots_mu_);
    Slot& slot = slots_.emplace_back();
    slot.connection = std::make_unique<Connection>(fd, peer, shared_);
    slot.thread = std::thread([this, &slot] {
      slot.connection->Run();
      --open_;
      slot.finished = true;
    });
  }
}

}  // namespace quorvel_testserver
