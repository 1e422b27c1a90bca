// A shared library that only leaves a mark when something loads it: the file named by
// QUORVEL_MARKER_FILE is created by its start-up code. A test names it where no library should
// ever be loaded from and then checks that the file is absent.

#include <cstdio>
#include <cstdlib>

namespace {

struct LeaveMark {
  LeaveMark() {
    const char* path = std::getenv("QUORVEL_MARKER_FILE");
    if (path == nullptr || *path == '\0') return;
    if (std::FILE* file = std::fopen(path, "w")) {
      std::fputs("loaded\n", file);
      std::fclose(file);
    }
  }
};

const LeaveMark mark;

}  // namespace
