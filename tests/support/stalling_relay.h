#pragma once

// A TCP relay on an ephemeral loopback port between the program and a test server, which can
// make that server look slow or endless: answers held back, answers trickling in a byte at a
// time, or an answer that never ends. What the program sees of the server is otherwise unchanged.

#include <QString>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "support/loopback_port.h"

namespace quorvel::testing {

class StallingRelay {
 public:
  explicit StallingRelay(uint16_t server_port);
  // Closes every connection: a client still reading sees its connection end.
  ~StallingRelay();
  StallingRelay(const StallingRelay&) = delete;
  StallingRelay& operator=(const StallingRelay&) = delete;

  uint16_t port() const { return listener_.port(); }
  // "127.0.0.1,PORT", what ServerName must hold to go through the relay.
  QString DataSource() const;

  // Each piece of the server's answers reaches the client this much later.
  void HoldAnswers(std::chrono::milliseconds delay) { hold_ms_ = static_cast<int>(delay.count()); }
  // The server's answers reach the client one byte each interval; zero ends the trickle.
  void TrickleAnswers(std::chrono::milliseconds interval) {
    trickle_ms_ = static_cast<int>(interval.count());
  }
  // The client's next request is not passed on; it is answered, without end, with DONE tokens
  // that say more is to come, and everything the client sends from then on (a cancel too) is
  // dropped.
  void AnswerEndlessly() { endless_ = true; }
  // Closes every connection now.
  void Stop();

 private:
  void Accept();
  void Relay(int client, int server);

  uint16_t server_port_;
  LoopbackPort listener_{true};
  int wake_[2] = {-1, -1};  // written to by Stop
  std::atomic<int> hold_ms_{0};
  std::atomic<int> trickle_ms_{0};
  std::atomic<bool> endless_{false};
  std::atomic<bool> stopping_{false};
  std::mutex threads_mutex_;
  std::vector<std::thread> threads_;  // one per relayed connection, started by acceptor_
  std::thread acceptor_;
};

}  // namespace quorvel::testing
