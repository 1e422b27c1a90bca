// A shared library that only leaves a mark when something loads it: the file named by
// QUORVEL_MARKER_FILE is created by its start-up code, and again each time a driver manager asks
// it for an environment (the first thing one does with a driver it has loaded: a library stays
// loaded in a process once loaded, so its start-up code runs once only). A test names it where
// no library should ever be loaded from and then checks that the file is absent.

#include <cstdio>
#include <cstdlib>

namespace {

void LeaveMark() {
  const char* path = std::getenv("QUORVEL_MARKER_FILE");
  if (path == nullptr || *path == '\0') return;
  if (std::FILE* file = std::fopen(path, "w")) {
    std::fputs("loaded\n", file);
    std::fclose(file);
  }
}

struct MarkAtStart {
  MarkAtStart() { LeaveMark(); }
};

const MarkAtStart mark;

}  // namespace

// The ODBC entry points a driver manager calls first, in the types of sql.h (SQLRETURN and
// SQLSMALLINT are short, handles pointers); both fail, after leaving the mark.
extern "C" __attribute__((visibility("default"))) short SQLAllocHandle(short /*type*/,
                                                                       void* /*input*/,
                                                                       void** output) {
  LeaveMark();
  if (output != nullptr) *output = nullptr;
  return -1;
}

extern "C" __attribute__((visibility("default"))) short SQLAllocEnv(void** environment) {
  LeaveMark();
  if (environment != nullptr) *environment = nullptr;
  return -1;
}
