// The server connection and its shared commands, over real ODBC to an in-process test server,
// with the user-interface services recorded.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QThread>
#include <ostream>

#include "shell/app_settings.h"
#include "shell/connection_string.h"
#include "shell/server_connection.h"
#include "support/loopback_port.h"
#include "support/qstring_print.h"
#include "support/recorder_ui_services.h"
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
using testing::RecordedMessage;
using testing::RecorderUiServices;

class ServerConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ResetProgramState();
    ui_ = &testing::InstallRecorder();
  }
  void TearDown() override { testing::ResetProgramState(); }

  bool Connect() {
    const bool ok = testing::ConnectTo(server_);
    ui_->Clear();
    return ok;
  }

  void ExpectOneErrorBox(int32_t number, const QString& description) {
    ASSERT_EQ(ui_->messages.size(), 1);
    EXPECT_EQ(ui_->messages[0].text,
              QStringLiteral("Error N %1\r\n%2").arg(number).arg(description));
    EXPECT_EQ(ui_->messages[0].caption, QStringLiteral("Quorvel"));
    EXPECT_EQ(ui_->messages[0].icon, MessageIcon::kExclamation);
  }

  InProcessServer server_;
  RecorderUiServices* ui_ = nullptr;
};

TEST_F(ServerConnectionTest, OpenUsesTheSettingsAndKeepsNoPassword) {
  quorvel_testserver::ServerOptions options;
  // Spaces at both ends and every special character a value may hold (a "}" only without ";").
  options.sa_password = " pa;ss'wo\"r{d= ";
  InProcessServer guarded(options);
  testing::PointSettingsAt(guarded);
  AppSettings().CommandTimeout = 17;
  ASSERT_TRUE(OpenConnection());
  EXPECT_TRUE(ui_->messages.isEmpty());

  Connection& connection = *ServerConnection();
  EXPECT_TRUE(connection.IsOpen());
  EXPECT_EQ(connection.CommandTimeout(), 17);
  EXPECT_EQ(connection.ConnectionTimeout(), 45);
  EXPECT_EQ(connection.GetCursorLocation(), CursorLocation::kClient);
  EXPECT_EQ(connection.ConnectionString(),
            QStringLiteral("Provider=SQLOLEDB.1;Persist Security Info=False;User ID=sa;"
                           "Initial Catalog=master;Data Source=%1")
                .arg(guarded.DataSource()));
  EXPECT_EQ(guarded->ClientSessionCount(), 1);
}

TEST_F(ServerConnectionTest, ConnectionStringForTheDefaultsAndARefusedSetting) {
  // A negative time-out is refused before anything reaches the network.
  AppSettings().AdminLogin = "sa";
  AppSettings().AdminPassword = "";
  AppSettings().ServerName = "(local)";
  AppSettings().CommandTimeout = -1;
  EXPECT_FALSE(OpenConnection());
  ASSERT_TRUE(ServerConnection());
  EXPECT_FALSE(ServerConnection()->IsOpen());
  EXPECT_EQ(BuildConnectionString(AppSettings()),
            QStringLiteral("Provider=SQLOLEDB.1;Password=;Persist Security Info=False;User ID=sa;"
                           "Initial Catalog=master;Data Source=(local)"));
  // Once the open has been tried, the object shows the string without the password.
  EXPECT_EQ(ServerConnection()->ConnectionString(),
            QStringLiteral("Provider=SQLOLEDB.1;Persist Security Info=False;User ID=sa;"
                           "Initial Catalog=master;Data Source=(local)"));
  ASSERT_EQ(ui_->messages.size(), 1);
  const RecordedMessage& box = ui_->messages[0];
  EXPECT_TRUE(box.text.startsWith(QStringLiteral("Error: 3001\r\n"))) << box.text.toStdString();
  EXPECT_TRUE(box.text.contains(QStringLiteral("-1"))) << box.text.toStdString();
  EXPECT_EQ(box.caption, QStringLiteral("Quorvel"));
  EXPECT_EQ(box.icon, MessageIcon::kStop);
}

TEST_F(ServerConnectionTest, WrongPasswordThenAFreshObjectSucceeds) {
  quorvel_testserver::ServerOptions options;
  options.sa_password = "right";
  InProcessServer guarded(options);
  testing::PointSettingsAt(guarded);
  AppSettings().AdminPassword = "wrong-secret";
  EXPECT_FALSE(OpenConnection());
  ASSERT_EQ(ui_->messages.size(), 1);
  EXPECT_EQ(ui_->messages[0].text, QStringLiteral("Error: 18456\r\nLogin failed for user 'sa'."));
  EXPECT_EQ(ui_->messages[0].icon, MessageIcon::kStop);
  EXPECT_EQ(ui_->messages[0].caption, QStringLiteral("Quorvel"));
  const Connection* first = ServerConnection().get();
  ASSERT_NE(first, nullptr);
  EXPECT_FALSE(first->IsOpen());
  EXPECT_FALSE(first->ConnectionString().contains(QStringLiteral("wrong-secret")));
  EXPECT_FALSE(ui_->messages[0].text.contains(QStringLiteral("wrong-secret")));

  AppSettings().AdminPassword = "right";
  EXPECT_TRUE(OpenConnection());
  EXPECT_NE(ServerConnection().get(), first);
  EXPECT_TRUE(ServerConnection()->IsOpen());
  EXPECT_EQ(ui_->messages.size(), 1);
}

TEST_F(ServerConnectionTest, NothingListeningShowsTheDriversError) {
  const testing::LoopbackPort closed(false);
  testing::PointSettingsAt(server_);
  AppSettings().ServerName = closed.DataSource();
  AppSettings().AdminPassword = "hidden-pw";
  QElapsedTimer timer;
  timer.start();
  EXPECT_FALSE(OpenConnection());
  EXPECT_LT(timer.elapsed(), 47'000);
  ASSERT_EQ(ui_->messages.size(), 1);
  const QString text = ui_->messages[0].text;
  EXPECT_TRUE(text.startsWith(QStringLiteral("Error: 20009\r\n"))) << text.toStdString();
  EXPECT_FALSE(text.contains(QStringLiteral("FreeTDS")));
  EXPECT_FALSE(text.contains(QStringLiteral("hidden-pw")));
}

TEST_F(ServerConnectionTest, ANegativeNumberKeepsItsSignInTheOpenFailureBox) {
  testing::PointSettingsAt(server_);
  AppSettings().ServerName = "np:\\\\host\\pipe\\sql\\query";
  EXPECT_FALSE(OpenConnection());
  ASSERT_EQ(ui_->messages.size(), 1);
  EXPECT_TRUE(ui_->messages[0].text.startsWith(QStringLiteral("Error: -2147467259\r\n")))
      << ui_->messages[0].text.toStdString();
  EXPECT_EQ(ui_->messages[0].icon, MessageIcon::kStop);
  EXPECT_EQ(server_->ClientSessionCount(), 0);
}

TEST_F(ServerConnectionTest, StatementsGoOutUntrimmedQueriesTrimmedAndBlankQueriesNotAtAll) {
  ASSERT_TRUE(Connect());
  server_->ClearStatementLog();
  EXPECT_EQ(ExecuteCommand("  sp_databases  "), -1);
  QString query = "  SELECT @@servername  ";
  EXPECT_TRUE(QueryScalar(query));
  QString blank = "   ";
  EXPECT_FALSE(QueryScalar(blank));
  EXPECT_EQ(server_->StatementLog(),
            (std::vector<std::string>{"  sp_databases  ", "SELECT @@servername"}));
  EXPECT_TRUE(ui_->messages.isEmpty());
}

TEST_F(ServerConnectionTest, ExecuteCommandReportsTheCount) {
  ASSERT_TRUE(Connect());
  EXPECT_EQ(ExecuteCommand("sp_databases"), -1);
  // Informational messages only ("New login created.") are success without a count.
  EXPECT_EQ(ExecuteCommand("sp_addlogin N'tevra', N'pw', N'master'"), -1);
  EXPECT_EQ(ExecuteCommand("sp_addsrvrolemember N'tevra', N'dbcreator'"), -1);
  EXPECT_TRUE(server_->CheckPassword("tevra", "pw"));
  const struct {
    int32_t reported;
    int16_t expected;
  } cases[] = {{0, 0}, {1, 1}, {32767, 32767}, {32768, 32767}, {70000, 32767}};
  for (const auto& c : cases) {
    server_->InjectFault(CountFault("SET", c.reported));
    EXPECT_EQ(ExecuteCommand("SET NOCOUNT ON"), c.expected) << c.reported;
  }
  EXPECT_TRUE(ui_->messages.isEmpty());
}

TEST_F(ServerConnectionTest, ExecuteCommandFailureShowsOneBoxAndGivesZero) {
  ASSERT_TRUE(Connect());
  EXPECT_EQ(ExecuteCommand("sp_no_such_proc"), 0);
  ExpectOneErrorBox(2812, QStringLiteral("Could not find stored procedure 'sp_no_such_proc'."));

  ui_->Clear();
  server_->InjectFault(FailFault("sp_addlogin", 15025, "The login 'x' already exists.",
                                 {{15007,
                                   "'x' is not a valid login or you do not have "
                                   "permission."}}));
  EXPECT_EQ(ExecuteCommand("sp_addlogin N'x', N'y'"), 0);
  ExpectOneErrorBox(15025, QStringLiteral("The login 'x' already exists.\r\n'x' is not a valid "
                                          "login or you do not have permission."));
}

TEST_F(ServerConnectionTest, CommandsWithoutAConnectionReportAnError) {
  EXPECT_EQ(ExecuteCommand("sp_databases"), 0);
  ASSERT_EQ(ui_->messages.size(), 1);
  EXPECT_TRUE(ui_->messages[0].text.startsWith(QStringLiteral("Error N 91\r\n")));
  QString query = "SELECT @@servername";
  EXPECT_FALSE(QueryScalar(query));
  EXPECT_EQ(ui_->messages.size(), 2);
}

TEST_F(ServerConnectionTest, QueryScalarRowTrimmedTextAndNumber) {
  ASSERT_TRUE(Connect());
  QString query = "   SELECT @@servername  ";
  EXPECT_TRUE(QueryScalar(query));
  EXPECT_EQ(query, QStringLiteral("SELECT @@servername"));
  EXPECT_EQ(ResultText(), QVariant(QStringLiteral("QUORVELTEST")));
  EXPECT_EQ(ResultTextForDisplay(), QStringLiteral("QUORVELTEST"));

  QString spid = "SELECT @@spid";
  EXPECT_TRUE(QueryScalar(spid));
  bool is_number = false;
  const qlonglong number = ResultText().toLongLong(&is_number);
  EXPECT_TRUE(is_number);
  EXPECT_GE(number, 51);
  EXPECT_EQ(ResultTextForDisplay(), QString::number(number));
  EXPECT_TRUE(ui_->messages.isEmpty());
}

TEST_F(ServerConnectionTest, QueryScalarNullNoRowAndBlankText) {
  ASSERT_TRUE(Connect());
  server_->SetServerName(std::nullopt);
  QString query = "SELECT @@servername";
  EXPECT_TRUE(QueryScalar(query));
  EXPECT_TRUE(ResultText().isNull());
  EXPECT_EQ(ResultTextForDisplay(), QString());

  // A result with no row, and an answer with no result at all.
  for (QString no_row :
       {QStringLiteral("SELECT name FROM master.dbo.sysxlogins WHERE srvid IS NULL "
                       "AND name = N'nobody'"),
        QStringLiteral("SET NOCOUNT ON")}) {
    ResultText() = QStringLiteral("old");
    EXPECT_FALSE(QueryScalar(no_row)) << no_row.toStdString();
    EXPECT_EQ(ResultText(), QVariant(QStringLiteral("")));
  }

  ResultText() = QStringLiteral("old");
  QString blank = "    ";
  EXPECT_FALSE(QueryScalar(blank));
  EXPECT_EQ(blank, QString());
  EXPECT_EQ(ResultText(), QVariant(QStringLiteral("")));
  EXPECT_TRUE(ui_->messages.isEmpty());
}

TEST_F(ServerConnectionTest, QueryScalarFailureEmptiesTheResultBeforeTheBox) {
  ASSERT_TRUE(Connect());
  ResultText() = QStringLiteral("old");
  QVariant while_shown;
  ui_->on_message = [&](const RecordedMessage&) { while_shown = ResultText(); };
  QString query = " sp_no_such_proc ";
  EXPECT_FALSE(QueryScalar(query));
  EXPECT_EQ(query, QStringLiteral("sp_no_such_proc"));
  EXPECT_EQ(while_shown, QVariant(QStringLiteral("")));
  ExpectOneErrorBox(2812, QStringLiteral("Could not find stored procedure 'sp_no_such_proc'."));
}

TEST_F(ServerConnectionTest, CommandTimeoutFromTheSettingsBoundsEachStatement) {
  testing::PointSettingsAt(server_);
  AppSettings().CommandTimeout = 1;
  ASSERT_TRUE(OpenConnection());
  server_->InjectFault(DelayFault("SELECT", 3000));
  QElapsedTimer timer;
  timer.start();
  QString slow = "SELECT @@servername";
  EXPECT_FALSE(QueryScalar(slow));
  EXPECT_LT(timer.elapsed(), 2900);
  ASSERT_EQ(ui_->messages.size(), 1);
  EXPECT_TRUE(ui_->messages[0].text.contains(QStringLiteral("timeout"), Qt::CaseInsensitive))
      << ui_->messages[0].text.toStdString();
  ExpectOneErrorBox(-2147217871, QStringLiteral("Timeout expired"));

  QString next = "SELECT @@servername";
  EXPECT_TRUE(QueryScalar(next));
  EXPECT_EQ(ResultTextForDisplay(), QStringLiteral("QUORVELTEST"));
}

// The open and every statement wait through the user-interface services, which keep the windows
// alive; the hourglass is the caller's to show.
TEST_F(ServerConnectionTest, TheOpenAndEachStatementWaitThroughTheUserInterface) {
  testing::PointSettingsAt(server_);
  ASSERT_TRUE(OpenConnection());
  EXPECT_EQ(ui_->waits, QList<Pointer>{Pointer::kDefault});
  ui_->SetPointer(Pointer::kHourglass);
  EXPECT_EQ(ExecuteCommand("sp_databases"), -1);
  QString query = "SELECT @@servername";
  EXPECT_TRUE(QueryScalar(query));
  EXPECT_EQ(ui_->waits,
            (QList<Pointer>{Pointer::kDefault, Pointer::kHourglass, Pointer::kHourglass}));
}

// A server that never finishes its answer: the statement ends at its deadline with the standard
// box, and the connection, given up, makes each later statement fail with the component's error.
TEST_F(ServerConnectionTest, AnAnswerThatNeverEndsEndsAtTheCommandTimeout) {
  testing::StallingRelay relay(server_.port());
  testing::PointSettingsAt(server_);
  AppSettings().ServerName = relay.DataSource();
  AppSettings().CommandTimeout = 1;
  ASSERT_TRUE(OpenConnection());
  relay.AnswerEndlessly();
  EXPECT_EQ(ExecuteCommand("sp_databases"), 0);
  ExpectOneErrorBox(-2147217871, QStringLiteral("Timeout expired"));
  ui_->Clear();
  EXPECT_EQ(ExecuteCommand("sp_databases"), 0);
  ExpectOneErrorBox(3704, QStringLiteral("Operation is not allowed when the object is closed."));
}

TEST_F(ServerConnectionTest, CloseAndExitClosesAndEndsWithoutAWord) {
  ASSERT_TRUE(Connect());
  ASSERT_EQ(server_->ClientSessionCount(), 1);
  CloseAndExit();
  EXPECT_EQ(ServerConnection(), nullptr);
  EXPECT_EQ(ui_->end_process_calls, 1);
  EXPECT_TRUE(ui_->messages.isEmpty());
  for (int i = 0; i < 100 && server_->ClientSessionCount() != 0; ++i) QThread::msleep(20);
  EXPECT_EQ(server_->ClientSessionCount(), 0);

  CloseAndExit();  // with nothing left to close it still ends the process
  EXPECT_EQ(ui_->end_process_calls, 2);
  EXPECT_TRUE(ui_->messages.isEmpty());
}

TEST_F(ServerConnectionTest, ErrorBoxTextWithAndWithoutPrefix) {
  const DataAccessError error{-2147217871, QStringLiteral("Query timeout expired")};
  EXPECT_EQ(ErrorBoxText(QString(), error),
            QStringLiteral("Error N -2147217871\r\nQuery timeout expired"));
  EXPECT_EQ(ErrorBoxText(QStringLiteral("Attach"), DataAccessError{1801, "Database 'x' exists."}),
            QStringLiteral("Attach\r\nError N 1801\r\nDatabase 'x' exists."));
  // Placeholders in a server's text are not expanded.
  ShowErrorBox(QString(), DataAccessError{5, QStringLiteral("%1 and %2")});
  ExpectOneErrorBox(5, QStringLiteral("%1 and %2"));
}

TEST_F(ServerConnectionTest, SelectAllTextQueuesHomeThenShiftEnd) {
  SelectAllText();
  ASSERT_EQ(ui_->posted_keys.size(), 1);
  EXPECT_EQ(ui_->posted_keys[0], (QList<PostedKey>{PostedKey::kHome, PostedKey::kShiftEnd}));
  EXPECT_TRUE(ui_->messages.isEmpty());
}

}  // namespace
}  // namespace quorvel
