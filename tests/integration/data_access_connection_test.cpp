// Connection and Recordset over real ODBC (unixODBC + FreeTDS) to an in-process test server.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <ostream>

#include "shell/app_settings.h"
#include "shell/connection_string.h"
#include "shell/data_access.h"
#include "support/loopback_port.h"
#include "support/qstring_print.h"
#include "support/server_fixture.h"
#include "support/stalling_relay.h"

namespace quorvel {
namespace {

using quorvel_testserver::Fault;
using quorvel_testserver::FaultAction;
using testing::CountFault;
using testing::DelayFault;
using testing::DropFault;
using testing::FailFault;
using testing::InProcessServer;
using testing::LoopbackPort;
using testing::OleDbConnectionString;
using testing::StallingRelay;

// The time-out as the layer reports it, whatever ended the call.
constexpr int32_t kTimeoutNumber = -2147217871;
const char kTimeoutText[] = "Timeout expired";
// How long the layer waits for a driver to return after the deadline before it gives up.
constexpr qint64 kGraceMs = 3000;

std::unique_ptr<Connection> NewConnection(const QString& connection_string,
                                          int command_timeout = 30) {
  auto connection = std::make_unique<Connection>();
  connection->SetCommandTimeout(command_timeout);
  connection->SetConnectionTimeout(10);
  connection->SetConnectionString(connection_string);
  connection->SetCursorLocation(CursorLocation::kClient);
  return connection;
}

class DataAccessTest : public ::testing::Test {
 protected:
  std::unique_ptr<Connection> OpenSa(int command_timeout = 30) {
    auto connection = NewConnection(
        OleDbConnectionString(server_.DataSource(), QStringLiteral("sa"), server_.SaPassword()),
        command_timeout);
    Status status = connection->Open();
    EXPECT_TRUE(status.ok()) << status.error().number << " "
                             << status.error().description.toStdString();
    return connection;
  }

  // Runs the text and expects it to fail; returns the error.
  DataAccessError Failure(Connection& connection, const QString& text) {
    Result<std::unique_ptr<Recordset>> result = connection.Execute(text);
    EXPECT_FALSE(result.ok()) << text.toStdString() << " succeeded";
    return result.ok() ? DataAccessError{} : result.error();
  }

  InProcessServer server_;
};

TEST_F(DataAccessTest, OpensRunsAScalarAndCloses) {
  auto connection = OpenSa();
  ASSERT_TRUE(connection->IsOpen());
  Result<std::unique_ptr<Recordset>> result = connection->Execute("SELECT @@servername");
  ASSERT_TRUE(result.ok()) << result.error().description.toStdString();
  Recordset& recordset = **result;
  ASSERT_FALSE(recordset.Eof());
  EXPECT_EQ(recordset.RecordCount(), 1);
  EXPECT_EQ(recordset.Field(0).value(), QVariant("QUORVELTEST"));
  recordset.MoveNext();
  EXPECT_TRUE(recordset.Eof());

  connection->Close();
  EXPECT_FALSE(connection->IsOpen());
  Result<std::unique_ptr<Recordset>> after = connection->Execute("SELECT @@servername");
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().number, 3704);
}

TEST_F(DataAccessTest, PasswordIsGoneFromTheConnectionStringAfterTheOpen) {
  const QString secret = QStringLiteral("s3cret;'\"{x");
  quorvel_testserver::ServerOptions options;
  options.sa_password = secret.toStdString();
  InProcessServer guarded(options);
  auto connection = NewConnection(OleDbConnectionString(guarded.DataSource(), "sa", secret));
  EXPECT_TRUE(connection->ConnectionString().contains(QStringLiteral("s3cret")));
  // A failed open hides the password too, and can be tried again.
  connection->SetCommandTimeout(-1);
  ASSERT_FALSE(connection->Open().ok());
  EXPECT_FALSE(connection->ConnectionString().contains(QStringLiteral("s3cret")));
  connection->SetCommandTimeout(30);
  ASSERT_TRUE(connection->Open().ok());
  const QString after = connection->ConnectionString();
  EXPECT_FALSE(after.contains(QStringLiteral("s3cret"))) << after.toStdString();
  EXPECT_FALSE(after.contains(QStringLiteral("Password"), Qt::CaseInsensitive));
  EXPECT_TRUE(after.contains(QStringLiteral("User ID=sa")));
  EXPECT_TRUE(after.contains(QStringLiteral("Data Source=") + guarded.DataSource()));
}

// Characters that could end an entry of either connection string, or be trimmed away. (A "}"
// together with a ";" is refused up front: connection_values_reach_driver_test.)
TEST(DataAccessPasswordTest, PasswordsWithSeparatorsQuotesAndBracesArePassedWhole) {
  for (const char* password :
       {"a;b", "a'b", "a\"b", "a}b", "a{b}", "}}", " ab ", "a=b", "\u00e9t\u00e9", " ;'\" "}) {
    const QString secret = QString::fromUtf8(password);
    quorvel_testserver::ServerOptions options;
    options.sa_password = secret.toStdString();
    InProcessServer server(options);
    auto connection = NewConnection(OleDbConnectionString(server.DataSource(), "sa", secret));
    Status status = connection->Open();
    EXPECT_TRUE(status.ok()) << "password [" << password << "]: "
                             << (status.ok() ? "" : status.error().description.toStdString());
  }
}

TEST_F(DataAccessTest, WrongPasswordGivesTheServersRefusal) {
  auto connection = NewConnection(
      OleDbConnectionString(server_.DataSource(), "sa", QStringLiteral("not-the-password")));
  Status status = connection->Open();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().number, 18456);
  EXPECT_EQ(status.error().description, QStringLiteral("Login failed for user 'sa'."));
  EXPECT_FALSE(status.error().description.contains(QStringLiteral("not-the-password")));
  EXPECT_FALSE(connection->IsOpen());
}

TEST_F(DataAccessTest, NothingListeningGivesTheDriversErrorWithinTheTimeout) {
  LoopbackPort dead(false);
  auto connection = NewConnection(OleDbConnectionString(dead.DataSource(), "sa", "pw"));
  QElapsedTimer timer;
  timer.start();
  Status status = connection->Open();
  EXPECT_LT(timer.elapsed(), 10'000 + 2'000);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().number, 20009);
  EXPECT_FALSE(status.error().description.isEmpty());
  EXPECT_FALSE(status.error().description.startsWith(u'[')) << "driver prefix left in";
  EXPECT_FALSE(status.error().description.contains(QStringLiteral("pw")));
}

TEST_F(DataAccessTest, ServerThatNeverAnswersTimesOutAfterTheConnectionTimeout) {
  LoopbackPort silent(/*listening=*/true);
  auto connection = NewConnection(OleDbConnectionString(silent.DataSource(), "sa", "pw"));
  connection->SetConnectionTimeout(2);
  QElapsedTimer timer;
  timer.start();
  Status status = connection->Open();
  const qint64 elapsed = timer.elapsed();
  ASSERT_FALSE(status.ok());
  EXPECT_GE(elapsed, 1500);
  EXPECT_LT(elapsed, 8000);
  EXPECT_NE(status.error().number, 0);
  EXPECT_FALSE(status.error().description.isEmpty());
  EXPECT_FALSE(connection->IsOpen());
}

TEST_F(DataAccessTest, SettingsTheComponentRefusesFailTheOpen) {
  auto negative = NewConnection(OleDbConnectionString(server_.DataSource(), "sa", ""), -5);
  Status status = negative->Open();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().number, 3001);
  EXPECT_TRUE(status.error().description.contains(QStringLiteral("-5")));

  auto pipe =
      NewConnection(OleDbConnectionString(QStringLiteral("np:\\\\.\\pipe\\sql\\query"), "sa", ""));
  Status pipe_status = pipe->Open();
  ASSERT_FALSE(pipe_status.ok());
  EXPECT_FALSE(pipe_status.error().description.isEmpty());
}

TEST_F(DataAccessTest, NegativeCommandTimeoutAfterTheOpenIsRefusedUnsent) {
  auto connection = OpenSa();
  connection->SetCommandTimeout(-1);
  server_->ClearStatementLog();
  DataAccessError error = Failure(*connection, "SELECT @@servername");
  EXPECT_EQ(error.number, 3001);
  EXPECT_TRUE(server_->StatementLog().empty());

  connection->SetCommandTimeout(0);
  EXPECT_TRUE(connection->Execute("SELECT @@servername").ok());
}

TEST_F(DataAccessTest, OpeningAnOpenConnectionIsRefused) {
  auto connection = OpenSa();
  Status again = connection->Open();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().number, 3705);
  EXPECT_TRUE(connection->IsOpen());
}

TEST_F(DataAccessTest, SystemProcedureRowsAndNoCount) {
  auto connection = OpenSa();
  int32_t records_affected = 12345;
  Result<std::unique_ptr<Recordset>> result =
      connection->Execute("sp_databases", &records_affected);
  ASSERT_TRUE(result.ok()) << result.error().description.toStdString();
  EXPECT_EQ(records_affected, -1);
  Recordset& recordset = **result;
  EXPECT_EQ(recordset.ColumnName(0), QStringLiteral("DATABASE_NAME"));
  EXPECT_EQ(recordset.RecordCount(), static_cast<int>(server_->Databases().size()));
  ASSERT_TRUE(recordset.SetFilter("DATABASE_NAME LIKE 'NORTHWIND'").ok());
  ASSERT_EQ(recordset.RecordCount(), 1);
  EXPECT_EQ(recordset.Field("database_name").value(), QVariant("Northwind"));
  EXPECT_EQ(recordset.Field("DATABASE_SIZE").value().typeId(), QMetaType::LongLong);
  EXPECT_TRUE(recordset.Field("REMARKS").value().isNull());
}

TEST_F(DataAccessTest, StatementWithoutAnyAnswerIsSuccessWithNoCount) {
  auto connection = OpenSa();
  int32_t records_affected = 7;
  Result<std::unique_ptr<Recordset>> result =
      connection->Execute("SET NOCOUNT ON", &records_affected);
  ASSERT_TRUE(result.ok()) << result.error().description.toStdString();
  EXPECT_EQ(records_affected, -1);
  EXPECT_TRUE((*result)->Eof());
  EXPECT_EQ((*result)->ColumnCount(), 0);
}

TEST_F(DataAccessTest, ReportedCountReachesTheCaller) {
  auto connection = OpenSa();
  for (int32_t count : {0, 1, 70000}) {
    server_->InjectFault(CountFault("SET", count));
    int32_t records_affected = 12345;
    Result<std::unique_ptr<Recordset>> result =
        connection->Execute("SET NOCOUNT ON", &records_affected);
    ASSERT_TRUE(result.ok()) << result.error().description.toStdString();
    EXPECT_EQ(records_affected, count);
  }
}

TEST_F(DataAccessTest, ServerErrorsCarryTheFirstNumberAndEveryText) {
  auto connection = OpenSa();
  DataAccessError unknown = Failure(*connection, "sp_no_such_thing");
  EXPECT_EQ(unknown.number, 2812);
  EXPECT_EQ(unknown.description,
            QStringLiteral("Could not find stored procedure 'sp_no_such_thing'."));

  server_->InjectFault(FailFault("sp_databases", 15010, "First problem.",
                                 {{3013, "Second problem."}, {50000, "Third."}}));
  int32_t records_affected = 99;
  Result<std::unique_ptr<Recordset>> result =
      connection->Execute("sp_databases", &records_affected);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().number, 15010);
  EXPECT_EQ(result.error().description,
            QStringLiteral("First problem.\r\nSecond problem.\r\nThird."));
  EXPECT_EQ(records_affected, 99) << "a failed statement leaves the out value alone";

  // The connection goes on working after errors.
  EXPECT_TRUE(connection->Execute("sp_databases").ok());
}

TEST_F(DataAccessTest, ErrorAfterInformationalMessagesIsTheError) {
  auto connection = OpenSa();
  const QString missing_folder = QDir(server_.ScratchDir()).filePath("no/such/folder/x.bak");
  DataAccessError error = Failure(
      *connection,
      QStringLiteral("BACKUP DATABASE [pubs] TO DISK = N'%1' WITH INIT").arg(missing_folder));
  EXPECT_EQ(error.number, 3201);
  EXPECT_TRUE(error.description.contains(QStringLiteral("Cannot open backup device")))
      << error.description.toStdString();
  // 7.0 closes a failed backup and a failed restore with the same words.
  const QString terminating =
      server_.generation() == quorvel_testserver::Generation::k70
          ? QStringLiteral("Backup or restore operation terminating abnormally.")
          : QStringLiteral("BACKUP DATABASE is terminating abnormally.");
  EXPECT_TRUE(error.description.endsWith(QStringLiteral("\r\n") + terminating))
      << error.description.toStdString();
  EXPECT_FALSE(error.description.contains(QStringLiteral("Processed")));
}

// One batch whose answer holds informational messages and errors in both orders: the error is
// reported, and the whole answer has been read (every backup in it done) when the call returns.
TEST_F(DataAccessTest, BatchMixingMessagesAndErrorsIsReadToTheEnd) {
  auto connection = OpenSa();
  const QDir scratch(server_.ScratchDir());
  const QString bad = scratch.filePath("no/such/folder/x.bak");
  const QString backup = QStringLiteral("BACKUP DATABASE [pubs] TO DISK = N'%1' WITH INIT");
  const struct {
    const char* first;
    const char* second;
  } orders[] = {{"good1.bak", nullptr}, {nullptr, "good2.bak"}};
  for (const auto& order : orders) {
    const QString first = order.first ? scratch.filePath(order.first) : bad;
    const QString second = order.second ? scratch.filePath(order.second) : bad;
    const QString good = order.first ? first : second;
    DataAccessError error =
        Failure(*connection, backup.arg(first) + QStringLiteral("; ") + backup.arg(second));
    EXPECT_EQ(error.number, 3201) << error.description.toStdString();
    EXPECT_FALSE(error.description.contains(QStringLiteral("Processed")))
        << "informational messages are no part of the error";
    EXPECT_TRUE(QFileInfo(good).isFile()) << good.toStdString();
    Result<std::unique_ptr<Recordset>> next = connection->Execute("SELECT @@servername");
    ASSERT_TRUE(next.ok()) << next.error().description.toStdString();
    EXPECT_EQ((*next)->Field(0).value(), QVariant("QUORVELTEST"));
  }
}

// Stopping early would cancel the slow tail of the answer (the server's delay ends on ATTENTION)
// and return at once.
TEST_F(DataAccessTest, TheCallWaitsForTheSlowTailOfAnAnswer) {
  auto connection = OpenSa();
  for (const char* batch :
       {"SELECT @@servername; SET NOCOUNT ON", "sp_no_such_proc; SET NOCOUNT ON"}) {
    server_->InjectFault(DelayFault("SET", 1200));
    QElapsedTimer timer;
    timer.start();
    Result<std::unique_ptr<Recordset>> result = connection->Execute(batch);
    EXPECT_GE(timer.elapsed(), 1100) << batch;
    if (result.ok()) {
      EXPECT_EQ((*result)->Field(0).value(), QVariant("QUORVELTEST"));
    } else {
      EXPECT_EQ(result.error().number, 2812);
    }
  }
}

TEST_F(DataAccessTest, SuccessfulBackupReturnsOnlyWhenTheServerHasFinished) {
  auto connection = OpenSa();
  const QString file = QDir(server_.ScratchDir()).filePath("pubs.bak");
  server_->InjectFault(DelayFault("BACKUP", 1500));
  int32_t records_affected = 0;
  QElapsedTimer timer;
  timer.start();
  Result<std::unique_ptr<Recordset>> result = connection->Execute(
      QStringLiteral("BACKUP DATABASE [pubs] TO DISK = N'%1' WITH FORMAT, INIT").arg(file),
      &records_affected);
  ASSERT_TRUE(result.ok()) << result.error().description.toStdString();
  EXPECT_GE(timer.elapsed(), 1400);
  EXPECT_TRUE(QFileInfo(file).isFile()) << "the file is there when the call returns";
  EXPECT_NE(records_affected, 0);
}

TEST_F(DataAccessTest, CommandTimeoutEndsASlowStatementAndTheConnectionGoesOn) {
  auto connection = OpenSa(/*command_timeout=*/1);
  server_->InjectFault(DelayFault("SELECT", 3000));
  QElapsedTimer timer;
  timer.start();
  DataAccessError error = Failure(*connection, "SELECT @@servername");
  EXPECT_LT(timer.elapsed(), 2900);
  EXPECT_NE(error.number, 0);
  EXPECT_TRUE(error.description.contains(QStringLiteral("timeout"), Qt::CaseInsensitive) ||
              error.description.contains(QStringLiteral("time-out"), Qt::CaseInsensitive))
      << error.number << " " << error.description.toStdString();
  EXPECT_EQ(error.number, kTimeoutNumber);
  EXPECT_EQ(error.description, QString::fromLatin1(kTimeoutText));
  EXPECT_TRUE(connection->IsOpen());

  Result<std::unique_ptr<Recordset>> next = connection->Execute("SELECT @@servername");
  ASSERT_TRUE(next.ok()) << next.error().description.toStdString();
  EXPECT_EQ((*next)->Field(0).value(), QVariant("QUORVELTEST"));
}

// A server that keeps sending and ignores the cancel: the driver's own query time-out, which starts
// afresh with each read, would never run out, but the statement ends at its deadline (and the
// grace after the cancel). The connection, whose driver is still reading, is given up; ending it
// afterwards, with that read still going, is safe.
TEST_F(DataAccessTest, AnAnswerThatNeverEndsIsGivenUpAtTheDeadline) {
  StallingRelay relay(server_.port());
  auto connection = NewConnection(
      OleDbConnectionString(relay.DataSource(), QStringLiteral("sa"), server_.SaPassword()), 1);
  ASSERT_TRUE(connection->Open().ok());
  relay.AnswerEndlessly();
  QElapsedTimer timer;
  timer.start();
  DataAccessError error = Failure(*connection, "SELECT @@servername");
  EXPECT_GE(timer.elapsed(), 950);
  EXPECT_LT(timer.elapsed(), 1000 + kGraceMs + 1500);
  EXPECT_EQ(error.number, kTimeoutNumber) << error.description.toStdString();
  EXPECT_EQ(error.description, QString::fromLatin1(kTimeoutText));
  EXPECT_FALSE(connection->IsOpen());
  EXPECT_EQ(Failure(*connection, "SELECT @@servername").number, 3704);
  connection.reset();
  relay.Stop();
}

// The open, every read of the login included, is bounded by the connection time-out as a whole:
// a server whose answers trickle in never lets the driver's own per-read time-out run out.
TEST_F(DataAccessTest, AnOpenThatTricklesEndsAtTheConnectionTimeout) {
  StallingRelay relay(server_.port());
  relay.TrickleAnswers(std::chrono::milliseconds(150));
  auto connection = NewConnection(
      OleDbConnectionString(relay.DataSource(), QStringLiteral("sa"), server_.SaPassword()));
  connection->SetConnectionTimeout(2);
  QElapsedTimer timer;
  timer.start();
  Status status = connection->Open();
  EXPECT_LT(timer.elapsed(), 2000 + kGraceMs + 1500);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().number, kTimeoutNumber) << status.error().description.toStdString();
  EXPECT_FALSE(connection->IsOpen());
  // The object can be opened again once the server answers in time.
  relay.TrickleAnswers(std::chrono::milliseconds(0));
  connection->SetConnectionTimeout(10);
  EXPECT_TRUE(connection->Open().ok());
}

// The calling thread waits through the waiter while the driver works elsewhere, until the
// command time-out from the start of the statement (no deadline for 0).
TEST_F(DataAccessTest, TheCallerWaitsThroughTheWaiterUntilTheDeadline) {
  for (int timeout : {0, 5}) {
    auto connection = OpenSa(timeout);
    QList<bool> finished_at_start;
    QList<Deadline> deadlines;
    connection->SetWaiter([&](Completion& done, const Deadline& deadline) {
      finished_at_start.append(done.IsFinished());
      deadlines.append(deadline);
      return done.WaitUntil(deadline);
    });
    server_->InjectFault(DelayFault("SELECT", 300));
    const auto before = std::chrono::steady_clock::now();
    ASSERT_TRUE(connection->Execute("SELECT @@servername").ok());
    ASSERT_EQ(finished_at_start, QList<bool>{false}) << timeout;
    if (timeout == 0) {
      EXPECT_FALSE(deadlines[0].has_value());
    } else {
      ASSERT_TRUE(deadlines[0].has_value());
      EXPECT_GE(*deadlines[0], before + std::chrono::seconds(timeout));
      EXPECT_LT(*deadlines[0], before + std::chrono::seconds(timeout + 1));
    }
  }
}

TEST_F(DataAccessTest, CommandTimeoutZeroWaits) {
  auto connection = OpenSa(/*command_timeout=*/0);
  server_->InjectFault(DelayFault("SELECT", 2000));
  QElapsedTimer timer;
  timer.start();
  Result<std::unique_ptr<Recordset>> result = connection->Execute("SELECT @@servername");
  ASSERT_TRUE(result.ok()) << result.error().description.toStdString();
  EXPECT_GE(timer.elapsed(), 1900);
}

TEST_F(DataAccessTest, UnicodeTravelsBothWays) {
  // Outside the Basic Multilingual Plane too: UTF-16 surrogate pairs on our side.
  const QString name = QStringLiteral("Sérvér-ИМЯ-名前-עברית-\U0001F600");
  server_->SetServerName(name.toStdString());
  auto connection = OpenSa();
  Result<std::unique_ptr<Recordset>> result = connection->Execute("SELECT @@servername");
  ASSERT_TRUE(result.ok()) << result.error().description.toStdString();
  EXPECT_EQ((*result)->Field(0).value().toString(), name);

  // And the other way: the name in a statement reaches the server intact.
  const QString database = QStringLiteral("Bäse_日本");
  DataAccessError error = Failure(*connection, QStringLiteral("sp_detach_db N'%1'").arg(database));
  EXPECT_EQ(error.number, 15010);
  EXPECT_TRUE(error.description.contains(database)) << error.description.toStdString();
}

// Longer than one piece of the buffers that values and messages are read through.
TEST_F(DataAccessTest, LongValuesAndMessagesArriveWhole) {
  QString long_name;
  for (int i = 0; long_name.size() < 3000; ++i)
    long_name += QStringLiteral("Ab\u00e9\u65e5%1-").arg(i);
  auto connection = OpenSa();
  Result<std::unique_ptr<Recordset>> result =
      connection->Execute(QStringLiteral("SELECT N'%1'").arg(long_name));
  ASSERT_TRUE(result.ok()) << result.error().description.toStdString();
  EXPECT_EQ((*result)->Field(0).value().toString(), long_name);

  const std::string long_text(1800, 'x');
  server_->InjectFault(FailFault("sp_who", 50000, long_text + "\xC3\xA9nd"));
  DataAccessError error = Failure(*connection, "sp_who");
  EXPECT_EQ(error.number, 50000);
  EXPECT_EQ(error.description, QString::fromStdString(long_text) + QStringLiteral("\u00e9nd"));
}

TEST_F(DataAccessTest, ValuesArriveAsTheirTypes) {
  auto connection = OpenSa();
  Result<std::unique_ptr<Recordset>> logins = connection->Execute(
      "SELECT name, xstatus, xdate1 FROM master.dbo.sysxlogins WHERE srvid IS NULL AND "
      "name = N'sa'");
  ASSERT_TRUE(logins.ok()) << logins.error().description.toStdString();
  ASSERT_EQ((*logins)->RecordCount(), 1);
  EXPECT_EQ((*logins)->Field("name").value(), QVariant("sa"));
  EXPECT_EQ((*logins)->Field("xstatus").value().typeId(), QMetaType::LongLong);
  const QVariant created = (*logins)->Field("xdate1").value();
  ASSERT_EQ(created.typeId(), QMetaType::QDateTime);
  EXPECT_TRUE(created.toDateTime().isValid());
  EXPECT_GE(created.toDateTime().date().year(), 2000);

  // Blank-padded NCHAR columns come as the server sends them.
  Result<std::unique_ptr<Recordset>> who = connection->Execute("sp_who");
  ASSERT_TRUE(who.ok()) << who.error().description.toStdString();
  ASSERT_FALSE((*who)->Eof());
  EXPECT_EQ((*who)->Field("spid").value().typeId(), QMetaType::LongLong);
  EXPECT_EQ((*who)->Field("cmd").value().toString().size(), 16);
}

TEST_F(DataAccessTest, ClassElevenMessageIsAnError) {
  auto connection = OpenSa();
  DataAccessError error = Failure(*connection, "sp_addsrvrolemember N'sa', N'nosuchrole'");
  EXPECT_EQ(error.number, 15402);
  EXPECT_EQ(error.description, QStringLiteral("'nosuchrole' is not a fixed server role."));
}

TEST_F(DataAccessTest, NullServerNameIsANullField) {
  server_->SetServerName(std::nullopt);
  auto connection = OpenSa();
  Result<std::unique_ptr<Recordset>> result = connection->Execute("SELECT @@servername");
  ASSERT_TRUE(result.ok()) << result.error().description.toStdString();
  ASSERT_FALSE((*result)->Eof());
  EXPECT_TRUE((*result)->Field(0).value().isNull());
}

TEST_F(DataAccessTest, DroppedConnectionMakesLaterStatementsFail) {
  auto connection = OpenSa();
  server_->InjectFault(DropFault("sp_who"));
  DataAccessError dropped = Failure(*connection, "sp_who");
  EXPECT_EQ(dropped.number, 20017);
  EXPECT_TRUE(dropped.description.startsWith(QStringLiteral("Unexpected EOF from the server")))
      << dropped.description.toStdString();
  DataAccessError later = Failure(*connection, "SELECT @@servername");
  EXPECT_FALSE(later.description.isEmpty());
}

}  // namespace
}  // namespace quorvel
