#include "support/stalling_relay.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>

namespace quorvel::testing {
namespace {

using Clock = std::chrono::steady_clock;

int ConnectLoopback(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// One reply packet (type 4, not the last of its message) of DONE tokens with the "more" bit and
// no count: a client reads on for the rest of the answer.
std::string EndlessPacket() {
  std::string packet = {0x04, 0x00, 0, 0, 0, 0, 1, 0};
  for (int i = 0; i < 40; ++i) {
    packet += std::string{'\xFD', 0x01, 0x00, 0x00, 0x00, 0, 0, 0, 0};
  }
  packet[2] = static_cast<char>((packet.size() >> 8) & 0xFF);
  packet[3] = static_cast<char>(packet.size() & 0xFF);
  return packet;
}

}  // namespace

StallingRelay::StallingRelay(uint16_t server_port) : server_port_(server_port) {
  if (listener_.port() == 0 || pipe(wake_) != 0) {
    ADD_FAILURE() << "the relay cannot listen";
    return;
  }
  acceptor_ = std::thread([this] { Accept(); });
}

StallingRelay::~StallingRelay() {
  Stop();
  // The acceptor first: until it has returned it may still start a relay thread.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(threads_mutex_);
    threads.swap(threads_);
  }
  for (std::thread& thread : threads) thread.join();
  for (int fd : wake_) {
    if (fd >= 0) close(fd);
  }
}

QString StallingRelay::DataSource() const { return listener_.DataSource(); }

void StallingRelay::Stop() {
  if (stopping_.exchange(true) || wake_[1] < 0) return;
  const char byte = 0;
  (void)!write(wake_[1], &byte, 1);
}

void StallingRelay::Accept() {
  for (;;) {
    pollfd fds[2] = {{listener_.fd(), POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN)) return;
    const int client = accept(listener_.fd(), nullptr, nullptr);
    if (client < 0) continue;
    const int server = ConnectLoopback(server_port_);
    if (server < 0) {
      close(client);
      continue;
    }
    std::lock_guard<std::mutex> lock(threads_mutex_);
    threads_.emplace_back([this, client, server] { Relay(client, server); });
  }
}

void StallingRelay::Relay(int client, int server) {
  struct Piece {
    Clock::time_point due;
    std::string bytes;
  };
  std::deque<Piece> to_client;
  const std::string endless_packet = EndlessPacket();
  bool answering_endlessly = false;
  bool server_open = true;
  Clock::time_point next_send = Clock::now();
  for (bool open = true; open;) {
    int timeout_ms = -1;
    const Clock::time_point now = Clock::now();
    if (answering_endlessly || !to_client.empty()) {
      const Clock::time_point due = answering_endlessly ? next_send : to_client.front().due;
      timeout_ms = static_cast<int>(
          std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(due - now).count()));
    }
    pollfd fds[3] = {
        {client, POLLIN, 0}, {server_open ? server : -1, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(fds, 3, timeout_ms) < 0 || (fds[2].revents & POLLIN)) break;
    char buffer[8192];
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t got = recv(client, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      if (!answering_endlessly && endless_) {
        answering_endlessly = true;
        to_client.clear();
      }
      if (!answering_endlessly) {
        open = SendAll(server, std::string_view(buffer, static_cast<size_t>(got)));
      }
    }
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t got = recv(server, buffer, sizeof buffer, 0);
      if (got <= 0) {
        // The endless answer goes on without the server.
        if (!answering_endlessly) break;
        server_open = false;
      } else if (!answering_endlessly) {
        to_client.push_back(Piece{Clock::now() + std::chrono::milliseconds(hold_ms_.load()),
                                  std::string(buffer, static_cast<size_t>(got))});
      }
    }
    // What is due goes out: held pieces whole, or a trickle one byte at a time.
    while (open && !to_client.empty() && to_client.front().due <= Clock::now()) {
      Piece& piece = to_client.front();
      const int trickle_ms = trickle_ms_.load();
      if (trickle_ms <= 0) {
        open = SendAll(client, piece.bytes);
        to_client.pop_front();
        continue;
      }
      open = SendAll(client, std::string_view(piece.bytes).substr(0, 1));
      piece.bytes.erase(0, 1);
      const Clock::time_point later = Clock::now() + std::chrono::milliseconds(trickle_ms);
      if (piece.bytes.empty()) {
        to_client.pop_front();
        if (!to_client.empty()) to_client.front().due = std::max(to_client.front().due, later);
      } else {
        piece.due = later;
      }
      break;
    }
    if (open && answering_endlessly && Clock::now() >= next_send) {
      open = SendAll(client, endless_packet);
      next_send = Clock::now() + std::chrono::milliseconds(20);
    }
  }
  close(client);
  close(server);
}

}  // namespace quorvel::testing
