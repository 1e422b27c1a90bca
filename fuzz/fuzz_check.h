#pragma once

// A property a fuzz target checks. When it does not hold the target says why and aborts, which
// libFuzzer (and the replay driver's CTest test) reports as a failure with its input.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace quorvel_fuzz {

// Standard error as it was at start-up: libFuzzer's -close_fd_mask=2 silences a noisy target's
// own output, not the reason for a failure.
inline const int kReportFd = dup(2);

}  // namespace quorvel_fuzz

#define FUZZ_CHECK(condition, ...)                                                 \
  do {                                                                             \
    if (!(condition)) {                                                            \
      const int fd = quorvel_fuzz::kReportFd >= 0 ? quorvel_fuzz::kReportFd : 2;   \
      dprintf(fd, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #condition); \
      dprintf(fd, __VA_ARGS__);                                                    \
      dprintf(fd, "\n");                                                           \
      std::abort();                                                                \
    }                                                                              \
  } while (false)
