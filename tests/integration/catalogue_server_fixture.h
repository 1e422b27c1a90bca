#pragma once

// A connection to a fresh in-process test server for the catalogue and census tests, with the
// recorder that stands in for every message box.

#include <gtest/gtest.h>

#include <QString>
#include <memory>
#include <optional>
#include <string>

#include "quorvel_testserver/server.h"
#include "shell/server_connection.h"
#include "shell/sql_text.h"
#include "support/recorder_ui_services.h"
#include "support/server_fixture.h"

namespace quorvel::testing {

// Passes when no message box was shown; names the first one otherwise.
inline ::testing::AssertionResult NoMessages(const RecorderUiServices& ui) {
  if (ui.messages.isEmpty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << ui.messages.size() << " message(s), the first: " << ui.messages[0].text.toStdString();
}

class CatalogueServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetProgramState();
    ui_ = &InstallRecorder();
    server_ = std::make_unique<InProcessServer>();
    ASSERT_NE(server_->server(), nullptr);
    ASSERT_TRUE(ConnectTo(*server_));
    ui_->Clear();
  }
  void TearDown() override {
    ResetProgramState();
    server_.reset();
  }

  quorvel_testserver::Server& Server() const { return *server_->server(); }

  // Runs a set-up statement through the program's own command; it must succeed silently.
  void RunSql(const QString& statement) {
    ASSERT_NE(ExecuteCommand(statement), 0) << statement.toStdString();
    ASSERT_TRUE(NoMessages(*ui_));
  }
  // Attaches a fresh copy of the sample pair under the name.
  void Attach(const QString& name) {
    const quorvel_testserver::SampleFiles files = Server().WriteSampleDatabaseFiles(
        "copy" + std::to_string(++copies_), server_->ScratchDir().toStdString());
    RunSql("EXEC sp_attach_db " + UnicodeLiteral(name) + ", " +
           UnicodeLiteral(QString::fromStdString(files.mdf)) + ", " +
           UnicodeLiteral(QString::fromStdString(files.ldf)));
  }
  void Detach(const QString& name) { RunSql("EXEC sp_detach_db " + UnicodeLiteral(name)); }

  // The next statement that starts with the pattern answers this error instead.
  void FailNext(const std::string& pattern, int32_t number, const std::string& text) {
    Server().InjectFault(FailFault(pattern, number, text));
  }

  RecorderUiServices* ui_ = nullptr;
  std::unique_ptr<InProcessServer> server_;

 private:
  int copies_ = 0;
};

}  // namespace quorvel::testing
