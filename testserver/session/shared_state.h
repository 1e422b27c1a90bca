#pragma once

// What every connection of one server shares: the engine, the name that goes into messages,
// the stop flag and the log.

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "statements/engine.h"

namespace quorvel_testserver {

class SessionShared {
 public:
  SessionShared(Engine& engine, bool verbose) : engine_(engine), verbose_(verbose) {}

  Engine& engine() { return engine_; }
  bool verbose() const { return verbose_; }
  bool stopping() const { return stopping_.load(); }
  void set_stopping(bool v) { stopping_ = v; }

  // The server name in ERROR/INFO tokens; empty while @@servername is NULL.
  std::string server_name() const {
    std::lock_guard lock(mu_);
    return server_name_;
  }
  void set_server_name(const std::optional<std::string>& name) {
    std::lock_guard lock(mu_);
    server_name_ = name.value_or("");
  }

  // One line to stderr. Problems are logged always, traffic only with verbose.
  void Log(const std::string& line);
  void Trace(const std::string& line) {
    if (verbose_) Log(line);
  }

 private:
  Engine& engine_;
  const bool verbose_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::string server_name_;
};

// The host name in upper case, the default @@servername.
std::string DefaultServerName();

}  // namespace quorvel_testserver
