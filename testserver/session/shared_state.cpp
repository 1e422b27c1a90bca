#include "session/shared_state.h"

#include <cstdio>
#include <mutex>

namespace quorvel_testserver {

void SessionShared::Log(const std::string& line) {
  static std::mutex log_mu;
  std::lock_guard lock(log_mu);
  std::fprintf(stderr, "quorvel-testserver: %s\n", line.c_str());
  std::fflush(stderr);
}

}  // namespace quorvel_testserver
