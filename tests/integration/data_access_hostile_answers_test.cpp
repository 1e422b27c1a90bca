// Answers no real server gives, from a scripted TDS server on loopback through the real driver
// manager and driver: the data layer neither crashes nor runs without end, and says what went
// wrong in a few lines.

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QStringList>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "shell/app_settings.h"
#include "shell/data_access.h"
#include "shell/server_connection.h"
#include "support/loopback_port.h"
#include "support/qstring_print.h"
#include "support/recorder_ui_services.h"
#include "support/scripted_tds_server.h"

namespace quorvel {
namespace {

using testing::ScriptedTdsServer;
using Reply = ScriptedTdsServer::Reply;
using Value = ScriptedTdsServer::Value;

constexpr int32_t kTimeoutNumber = -2147217871;
constexpr int32_t kTooLargeNumber = -2147024882;
constexpr int32_t kUnexpectedEof = 20017;
// What a statement may take past its command time-out before it has ended.
constexpr qint64 kGraceMs = 1500;
// The most: a driver that has not returned 3 s after the cancel is left behind with its
// connection. A flood fills the socket buffers, and the driver reads through them all first.
constexpr qint64 kGivenUpMs = 3000 + 1000;

std::unique_ptr<Connection> OpenTo(const ScriptedTdsServer& server, int command_timeout = 30) {
  auto connection = std::make_unique<Connection>();
  connection->SetCommandTimeout(command_timeout);
  connection->SetConnectionTimeout(10);
  connection->SetConnectionString(testing::OleDbConnectionString(server.DataSource(), "sa", ""));
  const Status status = connection->Open();
  EXPECT_TRUE(status.ok()) << (status.ok() ? "" : status.error().description.toStdString());
  return connection;
}

// A statement that must fail, and how long it took.
struct TimedFailure {
  DataAccessError error;
  qint64 elapsed_ms = 0;
};
TimedFailure FailsAfter(Connection& connection, const QString& text) {
  QElapsedTimer timer;
  timer.start();
  Result<std::unique_ptr<Recordset>> result = connection.Execute(text);
  const qint64 elapsed = timer.elapsed();
  EXPECT_FALSE(result.ok()) << text.toStdString() << " succeeded";
  return TimedFailure{result.ok() ? DataAccessError{} : result.error(), elapsed};
}

// The most memory the process has held so far, in MB (VmHWM).
qint64 PeakMegabytes() {
  QFile status("/proc/self/status");
  if (!status.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& line : status.readAll().split('\n')) {
    if (line.startsWith("VmHWM:"))
      return line.mid(6).trimmed().split(' ').first().toLongLong() / 1024;
  }
  return -1;
}

// Passes when no line of the text is there twice.
::testing::AssertionResult EachLineOnce(const QString& text) {
  const QStringList lines = text.split(QStringLiteral("\r\n"));
  for (const QString& line : lines) {
    if (lines.count(line) > 1) {
      return ::testing::AssertionFailure()
             << "\"" << line.toStdString() << "\" " << lines.count(line) << " times";
    }
  }
  return ::testing::AssertionSuccess();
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
  const TimedFailure failure = FailsAfter(*connection, "SELECT silence");
  EXPECT_LT(failure.elapsed_ms, 2000 + kGraceMs);
  EXPECT_EQ(failure.error.number, kTimeoutNumber);
  EXPECT_EQ(server.Attentions(), 1);
}

// Rows without end are read up to the answer's cap, then the rest is cancelled unread: the
// process holds little more than the cap, and the connection goes on.
TEST(HostileAnswerTest, AnEndlessStreamOfRowsStopsAtTheAnswerCap) {
  ScriptedTdsServer server([](const std::string& sql, Reply& reply) {
    if (sql != "SELECT endless") return ScriptedTdsServer::AnswerNothing(sql, reply);
    ScriptedTdsServer::Column column;
    column.name = "wide";
    column.size = 4000;
    reply.Columns({column});
    const Value value = std::string(4000, 'w');
    while (reply.Row({value})) {
    }
  });
  auto connection = OpenTo(server, 120);
  const qint64 before = PeakMegabytes();
  Result<std::unique_ptr<Recordset>> result = connection->Execute("SELECT endless");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().number, kTooLargeNumber);
  EXPECT_EQ(result.error().description,
            "The server's answer is larger than 512 MB, the most this program holds; the rest of "
            "it was not read.");
  // The cap, the doubling of the column's storage as it grows, and the driver's buffers. Under
  // ThreadSanitizer its shadow memory is several times what the program holds: no measure there.
#if !defined(__SANITIZE_THREAD__)
  EXPECT_LT(PeakMegabytes() - before, 3 * 512);
#else
  (void)before;
#endif
  EXPECT_EQ(server.Attentions(), 1);
  EXPECT_TRUE(connection->Execute("SELECT 1").ok());
}

// DONE tokens that never say final keep data arriving, so the driver's own time-out never
// fires: the statement still ends at its command time-out, cancelled.
TEST(HostileAnswerTest, DoneTokensThatNeverSayFinalEndAtTheCommandTimeout) {
  for (uint16_t status : {uint16_t{0x01}, uint16_t{0x11}}) {
    SCOPED_TRACE(status);
    ScriptedTdsServer server([status](const std::string&, Reply& reply) {
      while (reply.Done(status, 1)) {
      }
    });
    auto connection = OpenTo(server, 2);
    const TimedFailure failure = FailsAfter(*connection, "EXEC forever");
    EXPECT_LT(failure.elapsed_ms, 2000 + kGivenUpMs);
    EXPECT_EQ(failure.error.number, kTimeoutNumber);
  }
}

// Reading every one of a flood of messages would cost the square of their number; the few that
// can be shown are read, the rest counted.
TEST(HostileAnswerTest, AFloodOfInformationalMessagesCostsLittle) {
  // Enough for reading them all to take minutes. The driver collects them with one realloc a
  // message, which under the address sanitizer copies every time, and ThreadSanitizer slows
  // every read: fewer there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr int kMessages = 10'000;
#else
  constexpr int kMessages = 60'000;
#endif
  ScriptedTdsServer server([](const std::string&, Reply& reply) {
    for (int i = 0; i < kMessages && reply.Message(50000 + i % 1000, 0, "progress note"); ++i) {
    }
    reply.Done(0x10, 7);
  });
  auto connection = OpenTo(server);
  QElapsedTimer timer;
  timer.start();
  int32_t count = 0;
  Result<std::unique_ptr<Recordset>> result = connection->Execute("EXEC chatty", &count);
  EXPECT_LT(timer.elapsed(), 30'000);
  ASSERT_TRUE(result.ok()) << result.error().description.toStdString();
  EXPECT_EQ(count, 7);
}

// A statement's error after a flood of informational messages is still the error shown.
TEST(HostileAnswerTest, AnErrorAfterAFloodOfMessagesIsTheOneShown) {
  ScriptedTdsServer server([](const std::string&, Reply& reply) {
    for (int i = 0; i < 5000; ++i) reply.Message(4035, 0, "Processed 1 pages.");
    reply.Message(3201, 16, "Cannot open backup device 'x'.");
    reply.Done(0x02);
  });
  auto connection = OpenTo(server);
  Result<std::unique_ptr<Recordset>> result = connection->Execute("BACKUP DATABASE x");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().number, 3201);
  EXPECT_EQ(result.error().description, "Cannot open backup device 'x'.");
}

// Thousands of errors make a description of the first twenty and a count of the rest; the same
// error many times is said once.
TEST(HostileAnswerTest, AFloodOfErrorsIsDescribedInAFewLines) {
  struct Case {
    int errors;
    bool identical;
    QString last_line;
    qsizetype lines;
  } cases[] = {
      {2000, false, QString::fromUtf8("\u2026 and 1980 more messages"), 21},
      {21, false, QString::fromUtf8("\u2026 and 1 more message"), 21},
      {20, false, "error 19", 20},
      {101, true, "the same error", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.errors);
    ScriptedTdsServer server([&c](const std::string&, Reply& reply) {
      for (int i = 0; i < c.errors; ++i) {
        reply.Message(50000 + i, 16,
                      c.identical ? std::string("the same error") : "error " + std::to_string(i));
      }
      reply.Done(0x02);
    });
    auto connection = OpenTo(server);
    Result<std::unique_ptr<Recordset>> result = connection->Execute("EXEC failing");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().number, 50000);
    const QStringList lines = result.error().description.split("\r\n");
    EXPECT_EQ(lines.size(), c.lines) << result.error().description.toStdString();
    EXPECT_EQ(lines.first(), c.identical ? "the same error" : "error 0");
    EXPECT_EQ(lines.last(), c.last_line);
  }
}

// The connection lost in the middle of an answer, wherever it is: one error that says so.
TEST(HostileAnswerTest, AConnectionLostMidAnswerIsSaidOnce) {
  for (int rows : {0, 3, 1000, 100'000}) {
    SCOPED_TRACE(rows);
    ScriptedTdsServer server([rows](const std::string&, Reply& reply) {
      reply.Message(4035, 0, "Processed 1 pages.");
      reply.Columns(ScriptedTdsServer::IntColumns(3));
      for (int i = 0; i < rows; ++i) reply.Row({int64_t{i}, int64_t{2}, int64_t{3}});
      reply.Drop();
    });
    auto connection = OpenTo(server);
    Result<std::unique_ptr<Recordset>> result = connection->Execute("SELECT dropped");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().number, kUnexpectedEof);
    EXPECT_TRUE(result.error().description.startsWith("Unexpected EOF from the server"))
        << result.error().description.toStdString();
    EXPECT_TRUE(EachLineOnce(result.error().description));
    EXPECT_LE(result.error().description.count("\r\n"), 1)
        << result.error().description.toStdString();
  }
}

// DONE tokens that always say more is to come: each read gets something, so only a bound on the
// whole statement ends it. The cancel at the deadline is acknowledged, and the connection goes
// on.
TEST(HostileAnswerTest, AnAnswerThatNeverEndsIsCancelledAtTheCommandTimeout) {
  ScriptedTdsServer server([](const std::string& sql, Reply& reply) {
    if (sql.find("endless") == std::string::npos) return AnswerColumns(1, reply);
    while (reply.Done(0x01)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  });
  auto connection = OpenTo(server, 1);
  const TimedFailure failure = FailsAfter(*connection, "SELECT endless");
  EXPECT_GE(failure.elapsed_ms, 950);
  EXPECT_LT(failure.elapsed_ms, 1000 + kGraceMs);
  EXPECT_EQ(failure.error.number, kTimeoutNumber);
  EXPECT_EQ(server.Attentions(), 1);
  Result<std::unique_ptr<Recordset>> next = connection->Execute("SELECT one");
  ASSERT_TRUE(next.ok()) << next.error().description.toStdString();
  EXPECT_EQ((*next)->Field(0).value(), QVariant(qint64{1}));
}

}  // namespace
}  // namespace quorvel
