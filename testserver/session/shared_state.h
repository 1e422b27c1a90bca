#pragma once

// What every connection of one server shares: the engine (which owns the server name that goes
// into messages), the stop flag and the log.

#include <atomic>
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

  // One line to stderr. Problems are logged always, traffic only with verbose.
  void Log(const std::string& line);
  void Trace(const std::string& line) {
    if (verbose_) Log(line);
  }

 private:
  Engine& engine_;
  const bool verbose_;
  std::atomic<bool> stopping_{false};
};

}  // namespace quorvel_testserver
