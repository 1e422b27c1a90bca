// Answers no real server gives, from a scripted TDS server on loopback through the real driver
// manager and driver: the data layer neither crashes nor runs without end, and says what went
// wrong in a few lines.

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "shell/app_settings.h"
#include "shell/connection_string.h"
#include "shell/data_access.h"
#include "shell/server_connection.h"
#include "support/recorder_ui_services.h"
#include "support/scripted_tds_server.h"

namespace quorvel {
namespace {

using testing::ScriptedTdsServer;
using Reply = ScriptedTdsServer::Reply;
using Value = ScriptedTdsServer::Value;

constexpr int32_t kTimeoutNumber = -2147217871;
// What a statement may take past its command time-out before it has ended.
constexpr qint64 kGraceMs = 1500;

std::unique_ptr<Connection> OpenTo(const ScriptedTdsServer& server, int command_timeout = 30) {
  AppSettingsRecord settings;
  settings.ServerName = server.DataSource();
  settings.AdminLogin = "sa";
  auto connection = std::make_unique<Connection>();
  connection->SetCommandTimeout(command_timeout);
  connection->SetConnectionTimeout(10);
  connection->SetConnectionString(BuildConnectionString(settings));
  const Status status = connection->Open();
  EXPECT_TRUE(status.ok()) << (status.ok() ? "" : status.error().description.toStdString());
  return connection;
}

// One row of n INT columns holding 1..n, then the final DONE.
void AnswerColumns(int n, Reply& reply) {
  reply.Columns(ScriptedTdsServer::IntColumns(n));
  std::vector<Value> row;
  row.reserve(static_cast<size_t>(n));
  for (int i = 1; i <= n; ++i) row.emplace_back(int64_t{i});
  reply.Row(row);
  reply.Done(0x10, 1);
}

// A column count takes 16 bits on the wire; ODBC counts columns in 15. Up to 32767 every column
// is read; beyond, the driver refuses the answer, and that is an error like any other.
TEST(HostileAnswerTest, EveryColumnCountTheProtocolAllowsEndsWithoutACrash) {
  for (int n : {1, 255, 32766, 32767, 32768, 65534}) {
    SCOPED_TRACE(n);
    ScriptedTdsServer server([n](const std::string&, Reply& reply) { AnswerColumns(n, reply); });
    auto connection = OpenTo(server);
    Result<std::unique_ptr<Recordset>> result = connection->Execute("SELECT wide");
    if (n > 32767) {
      ASSERT_FALSE(result.ok());
      EXPECT_FALSE(result.error().description.isEmpty());
      continue;
    }
    ASSERT_TRUE(result.ok()) << result.error().description.toStdString();
    Recordset& rows = **result;
    EXPECT_EQ(rows.ColumnCount(), n);
    EXPECT_EQ(rows.RecordCount(), 1);
    EXPECT_EQ(rows.ColumnName(n - 1), QString("c%1").arg(n));
    EXPECT_EQ(rows.Field(n - 1).value(), QVariant(qint64{n}));
  }
}

// The main window's title query meets such a server right after the login.
TEST(HostileAnswerTest, TheTitleQueryReadsTheFirstOf32767Columns) {
  ResetAppSettingsForTest();
  testing::RecorderUiServices& ui = testing::InstallRecorder();
  ScriptedTdsServer server([](const std::string&, Reply& reply) { AnswerColumns(32767, reply); });
  AppSettings().ServerName = server.DataSource();
  AppSettings().AdminLogin = "sa";
  AppSettings().CommandTimeout = 30;
  ASSERT_TRUE(OpenConnection());
  QString query = "SELECT @@servername";
  EXPECT_TRUE(QueryScalar(query));
  EXPECT_EQ(ResultText(), QVariant(qint64{1}));
  EXPECT_TRUE(ui.messages.isEmpty());
  ResetServerConnectionForTest();
}

// Nothing arrives: the driver's own time-out ends the statement, with an ATTENTION the server
// acknowledges.
TEST(HostileAnswerTest, AServerThatNeverAnswersEndsAtTheCommandTimeout) {
  ScriptedTdsServer server([](const std::string&, Reply& reply) { reply.Stall(); });
  auto connection = OpenTo(server, 2);
  QElapsedTimer timer;
  timer.start();
  Result<std::unique_ptr<Recordset>> result = connection->Execute("SELECT silence");
  EXPECT_LT(timer.elapsed(), 2000 + kGraceMs);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().number, kTimeoutNumber);
  EXPECT_EQ(server.Attentions(), 1);
}

// DONE tokens that always say more is to come: each read gets something, so only a bound on the
// whole statement ends it. The cancel at the deadline is acknowledged, and the connection goes on.
TEST(HostileAnswerTest, AnAnswerThatNeverEndsIsCancelledAtTheCommandTimeout) {
  ScriptedTdsServer server([](const std::string& sql, Reply& reply) {
    if (sql.find("endless") == std::string::npos) return AnswerColumns(1, reply);
    while (reply.Done(0x01)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  });
  auto connection = OpenTo(server, 1);
  QElapsedTimer timer;
  timer.start();
  Result<std::unique_ptr<Recordset>> result = connection->Execute("SELECT endless");
  EXPECT_GE(timer.elapsed(), 950);
  EXPECT_LT(timer.elapsed(), 1000 + kGraceMs);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().number, kTimeoutNumber);
  EXPECT_EQ(server.Attentions(), 1);
  Result<std::unique_ptr<Recordset>> next = connection->Execute("SELECT one");
  ASSERT_TRUE(next.ok()) << next.error().description.toStdString();
  EXPECT_EQ((*next)->Field(0).value(), QVariant(qint64{1}));
}

}  // namespace
}  // namespace quorvel
