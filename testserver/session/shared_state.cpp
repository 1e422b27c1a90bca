#include "session/shared_state.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace quorvel_testserver {

void SessionShared::Log(const std::string& line) {
  static std::mutex log_mu;
  std::lock_guard lock(log_mu);
  std::fprintf(stderr, "quorvel-testserver: %s\n", line.c_str());
  std::fflush(stderr);
}

std::string DefaultServerName() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "LOCALHOST";
  std::string name(buf);
  name = name.substr(0, name.find('.'));
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return name;
}

}  // namespace quorvel_testserver
