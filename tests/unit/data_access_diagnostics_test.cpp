// What the data layer reads from the driver's diagnostics: when a server ended the connection
// before answering the login, which is the sign of a server that knows only TDS 7.0.

#include "shell/data_access_diagnostics.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

Diagnostic D(const char* state, int32_t native, const char* text) {
  return Diagnostic{QString::fromLatin1(state), native, QString::fromLatin1(text)};
}

TEST(DataAccessDiagnosticsTest, AConnectionEndedBeforeTheLoginReplyIsToldFromOtherFailures) {
  const Diagnostic unable = D("S1000", 0, "Unable to connect to data source");
  const Diagnostic eof = D("01000", 20017, "Unexpected EOF from the server");
  const Diagnostic read_failed = D("01000", 20004, "Read from the server failed");
  const Diagnostic failed = D("01000", 20002, "Adaptive Server connection failed");
  const struct {
    const char* what;
    QList<Diagnostic> diagnostics;
    bool ended;
  } cases[] = {
      {"hung up at PRELOGIN", {unable, eof, failed}, true},
      {"reset at PRELOGIN", {unable, read_failed, failed}, true},
      {"refused login", {D("42000", 18456, "Login failed for user 'sa'."), failed}, false},
      {"missing database, then refused",
       {D("42000", 4060, "Cannot open database"), D("42000", 18456, "Login failed"), eof},
       false},
      {"time-out", {D("HYT00", 0, "Login timeout expired"), D("01000", 20003, "timed out")}, false},
      {"time-out after a read", {read_failed, D("01000", 20003, "timed out")}, false},
      {"no server on the port", {D("08001", 20009, "Unable to connect: unavailable")}, false},
      {"the driver alone", {unable, failed}, false},
      {"nothing said", {}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EndedBeforeLoginReply(c.diagnostics), c.ended) << c.what;
  }
}

}  // namespace
}  // namespace quorvel
