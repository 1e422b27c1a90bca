#pragma once

// Accepts client connections and runs each on its own thread, up to a limit.

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "session/shared_state.h"

namespace quorvel_testserver {

class Connection;

struct ListenerOptions {
  std::string host = "127.0.0.1";
  int port = 1433;
  int max_connections = 1000;
  bool verbose = false;
};

class Listener {
 public:
  Listener(Engine& engine, ListenerOptions options);
  ~Listener();  // stops

  bool Start(std::string* error);
  // Closes the listening socket and every connection, and waits for their threads.
  void Stop();
  uint16_t port() const { return port_; }
  int open_connections() const { return open_.load(); }
  int accepted_connections() const { return accepted_.load(); }

 private:
  struct Slot {
    std::unique_ptr<Connection> connection;
    std::thread thread;
    std::atomic<bool> finished{false};
  };

  void AcceptLoop();
  void ReapFinished();

  ListenerOptions options_;
  SessionShared shared_;
  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};  // written by Stop so that the accept loop ends at once
  uint16_t port_ = 0;
  std::thread accept_thread_;
  std::mutex slots_mu_;
  std::list<Slot> slots_;
  std::atomic<int> open_{0};
  std::atomic<int> accepted_{0};  // every connection taken, refused ones included
  bool started_ = false;
};

}  // namespace quorvel_testserver
