#pragma once

// An in-process quorvel-testserver on an ephemeral loopback port with its own temporary data
// dir, and the settings that point the program at it. The server behaves as the generation the
// run asks for in QUORVEL_TEST_GENERATION ("2000", the default, or "7.0"): CTest runs every
// program that uses it once as it stands and once more with the variable set to 7.0.

#include <QString>
#include <QTemporaryDir>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quorvel_testserver/server.h"

namespace quorvel::testing {

inline constexpr char kGenerationVariable[] = "QUORVEL_TEST_GENERATION";

// The generation of this run; a value it cannot read fails the current test.
quorvel_testserver::Generation TestGeneration();

class InProcessServer {
 public:
  // Starts at once, as `generation` or else the run's generation (options.generation is
  // overridden either way); a failure to start fails the current test (and server() is then
  // null).
  explicit InProcessServer(quorvel_testserver::ServerOptions options = {},
                           std::optional<quorvel_testserver::Generation> generation = std::nullopt);
  ~InProcessServer();

  quorvel_testserver::Server* server() const { return server_.get(); }
  quorvel_testserver::Server* operator->() const { return server_.get(); }
  uint16_t port() const;
  // "127.0.0.1,PORT", what ServerName must hold to reach it.
  QString DataSource() const;
  // The folder of the server's data files (database files, the sample pair).
  QString DataDir() const;
  // A scratch folder for the test's own files, removed with the fixture.
  QString ScratchDir() const;
  QString SaPassword() const { return sa_password_; }
  quorvel_testserver::Generation generation() const { return generation_; }

 private:
  QTemporaryDir data_dir_;
  QTemporaryDir scratch_dir_;
  QString sa_password_;
  quorvel_testserver::Generation generation_;
  std::unique_ptr<quorvel_testserver::Server> server_;
};

// Faults for InjectFault, each for the next statement matching `pattern`.
// Refused with this error, and any further ones after it.
quorvel_testserver::Fault FailFault(const std::string& pattern, int32_t number,
                                    const std::string& text,
                                    std::vector<std::pair<int32_t, std::string>> extra_errors = {});
// Runs, but reports this count.
quorvel_testserver::Fault CountFault(const std::string& pattern, int32_t count);
// Waits this long first (ending early on the client's ATTENTION).
quorvel_testserver::Fault DelayFault(const std::string& pattern, int delay_ms);
// Closes the connection without an answer.
quorvel_testserver::Fault DropFault(const std::string& pattern);

// Fills AppSettings() with the built-in defaults, pointed at the server with sa and its
// password.
void PointSettingsAt(const InProcessServer& server);

// PointSettingsAt, then OpenConnection; fails the test when the open fails.
bool ConnectTo(const InProcessServer& server);

// Resets every process-wide value of the program (settings, connection, result slots, database
// names, Base page state).
void ResetProgramState();

}  // namespace quorvel::testing
