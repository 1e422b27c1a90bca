#include "support/server_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "databases/base_page_state.h"
#include "databases/catalogue.h"
#include "shell/app_settings.h"
#include "shell/server_connection.h"

namespace quorvel::testing {

quorvel_testserver::Generation TestGeneration() {
  const char* text = std::getenv(kGenerationVariable);
  if (!text || !*text) return quorvel_testserver::Generation::k2000;
  const auto generation = quorvel_testserver::ParseGeneration(text);
  if (!generation) {
    ADD_FAILURE() << kGenerationVariable << "='" << text << "' names no generation (2000 or 7.0)";
    return quorvel_testserver::Generation::k2000;
  }
  return *generation;
}

InProcessServer::InProcessServer(quorvel_testserver::ServerOptions options,
                                 std::optional<quorvel_testserver::Generation> generation)
    : generation_(generation.value_or(TestGeneration())) {
  options.generation = generation_;
  options.listen_host = "127.0.0.1";
  options.port = 0;
  if (options.data_dir.empty()) options.data_dir = data_dir_.path().toStdString();
  if (!options.server_name) options.server_name = "QUORVELTEST";
  sa_password_ = QString::fromStdString(options.sa_password);
  server_ = std::make_unique<quorvel_testserver::Server>(options);
  std::string error;
  if (!server_->Start(&error)) {
    ADD_FAILURE() << "quorvel-testserver did not start: " << error;
    server_.reset();
  }
}

InProcessServer::~InProcessServer() {
  if (server_) server_->Stop();
}

uint16_t InProcessServer::port() const { return server_ ? server_->port() : 0; }

QString InProcessServer::DataSource() const { return QStringLiteral("127.0.0.1,%1").arg(port()); }

QString InProcessServer::DataDir() const {
  return server_ ? QString::fromStdString(server_->data_dir()) : QString();
}

QString InProcessServer::ScratchDir() const { return scratch_dir_.path(); }

void PointSettingsAt(const InProcessServer& server) {
  AppSettingsRecord& settings = AppSettings();
  settings = AppSettingsRecord();
  settings.ServerName = server.DataSource();
  settings.UserLogin = "tevra_prog";
  settings.AdminLogin = "sa";
  settings.AdminPassword = server.SaPassword();
  settings.BaseName = "Harvix";
  settings.CommandTimeout = 90;
}

bool ConnectTo(const InProcessServer& server) {
  PointSettingsAt(server);
  const bool ok = OpenConnection();
  EXPECT_TRUE(ok) << "could not open the connection to the test server";
  return ok;
}

void ResetProgramState() {
  ResetServerConnectionForTest();
  ResetAppSettingsForTest();
  ResetDatabaseNamesForTest();
  ResetBasePageForTest();
}

quorvel_testserver::Fault FailFault(const std::string& pattern, int32_t number,
                                    const std::string& text,
                                    std::vector<std::pair<int32_t, std::string>> extra_errors) {
  quorvel_testserver::Fault fault;
  fault.pattern = pattern;
  fault.action = quorvel_testserver::FaultAction::kFail;
  fault.error_number = number;
  fault.error_text = text;
  fault.extra_errors = std::move(extra_errors);
  return fault;
}

quorvel_testserver::Fault CountFault(const std::string& pattern, int32_t count) {
  quorvel_testserver::Fault fault;
  fault.pattern = pattern;
  fault.action = quorvel_testserver::FaultAction::kReportCount;
  fault.row_count = count;
  return fault;
}

quorvel_testserver::Fault DelayFault(const std::string& pattern, int delay_ms) {
  quorvel_testserver::Fault fault;
  fault.pattern = pattern;
  fault.action = quorvel_testserver::FaultAction::kDelay;
  fault.delay_ms = delay_ms;
  return fault;
}

quorvel_testserver::Fault DropFault(const std::string& pattern) {
  quorvel_testserver::Fault fault;
  fault.pattern = pattern;
  fault.action = quorvel_testserver::FaultAction::kDropConnection;
  return fault;
}

}  // namespace quorvel::testing
