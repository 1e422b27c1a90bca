// Tells every test where the programs it may start were built. A test's environment can
// still point elsewhere: a variable that is already set is kept.

#include <cstdlib>

namespace {

struct ProgramPaths {
  ProgramPaths() {
    setenv("QUORVEL_TESTSERVER", QUORVEL_TESTSERVER_PATH, 0);
    setenv("QUORVEL_BINARY", QUORVEL_BINARY_PATH, 0);
    setenv("QUORVEL_MARKER_LIBRARY", QUORVEL_MARKER_LIBRARY_PATH, 0);
    setenv("QUORVEL_RENDER_PROBE", QUORVEL_RENDER_PROBE_PATH, 0);
  }
};

const ProgramPaths program_paths;

}  // namespace
