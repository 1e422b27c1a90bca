// Logins: authentication, sp_addlogin and the role procedures, by batch and by RPC, and the
// permission checks behind them.

#include <gmock/gmock.h>

#include "engine_test_fixture.h"

namespace quorvel_testserver {
namespace {

using ::testing::ElementsAre;

TEST_F(EngineTest, AuthenticateChecksLoginPasswordAndDatabase) {
  EXPECT_TRUE(engine_->Authenticate("SA", "secret", "").ok);
  struct Case {
    const char* login;
    const char* password;
    const char* database;
    std::vector<int32_t> numbers;
  } cases[] = {
      {"sa", "Secret", "", {18456}},
      {"nobody", "", "", {18456}},
      {"BUILTIN\\Administrators", "", "", {18456}},
      {"sa", "secret", "nowhere", {4060, 18456}},
  };
  for (const auto& c : cases) {
    const LoginOutcome outcome = engine_->Authenticate(c.login, c.password, c.database);
    EXPECT_FALSE(outcome.ok) << c.login;
    std::vector<int32_t> numbers;
    for (const auto& e : outcome.errors) numbers.push_back(e.number);
    EXPECT_EQ(numbers, c.numbers) << c.login;
  }
  const LoginOutcome wrong = engine_->Authenticate("sa", "x", "");
  EXPECT_EQ(wrong.errors[0].text, "Login failed for user 'sa'.");
  EXPECT_EQ(wrong.errors[0].cls, 14);
  EXPECT_EQ(engine_->Authenticate("sa", "secret", "PUBS").database, "pubs");
}

TEST_F(EngineTest, AddLoginThenLogInWithItsPasswordAndDefaultDatabase) {
  RecordingSink sink =
      Run("EXEC sp_addlogin @loginame = N'tevra_prog', @passwd = N'Pa ss', @defdb = N'pubs'");
  ASSERT_THAT(Numbers(sink), ElementsAre(15298));
  EXPECT_EQ(sink.Messages()[0].text, "New login created.");
  EXPECT_LE(sink.Messages()[0].cls, 10);
  EXPECT_EQ(sink.LastDone()->done_status & (kDoneCount | kDoneError), 0);
  const auto login = engine_->FindLogin("tevra_prog");
  ASSERT_TRUE(login);
  EXPECT_EQ(login->default_database, "pubs");
  EXPECT_EQ(login->language, "us_english");
  EXPECT_EQ(login->xstatus, 0u);
  const LoginOutcome outcome = engine_->Authenticate("tevra_prog", "Pa ss", "");
  EXPECT_TRUE(outcome.ok);
  EXPECT_EQ(outcome.database, "pubs");
  EXPECT_FALSE(engine_->Authenticate("tevra_prog", "pa ss", "").ok);

  // An empty password is a password like any other.
  ASSERT_THAT(Numbers(Run("sp_addlogin 'nopass', ''")), ElementsAre(15298));
  EXPECT_TRUE(engine_->Authenticate("nopass", "", "").ok);
}

TEST_F(EngineTest, LoginNamesCompareWithoutLetterCaseInOtherScriptsToo) {
  ASSERT_THAT(Numbers(Run("sp_addlogin N'Ärger_Иван', N'pw'")), ElementsAre(15298));
  EXPECT_THAT(Numbers(Run("sp_addlogin N'äRGER_иВАН', N'x'")), ElementsAre(15025));
  EXPECT_TRUE(engine_->Authenticate("ÄRGER_ИВАН", "pw", "").ok);
  // Hebrew has no letter case; the name is kept as given.
  ASSERT_THAT(Numbers(Run("sp_addlogin N'משתמש', N'pw'")), ElementsAre(15298));
  EXPECT_EQ(engine_->FindLogin("משתמש")->name, "משתמש");
}

TEST_F(EngineTest, AddLoginRefusals) {
  Run("sp_addlogin 'dup', 'x'");
  struct Case {
    const char* sql;
    int32_t number;
    const char* text;
  } cases[] = {
      {"sp_addlogin 'DUP', 'y'", 15025, "The login 'DUP' already exists."},
      {"sp_addlogin 'fresh', 'y', 'nowhere'", 15010,
       "The database 'nowhere' does not exist. Use sp_helpdb to show available databases."},
      {"sp_addlogin ''", 15006, "'' is not a valid name because it contains invalid characters."},
      {"sp_addlogin", 201,
       "Procedure 'sp_addlogin' expects parameter '@loginame', which was not supplied."},
      {"sp_addlogin @name = 'x'", 8145, "@name is not a parameter for procedure sp_addlogin."},
      {"sp_addlogin 'a', 'b', 'master', 'us_english', NULL, NULL, 'extra'", 8144,
       "Procedure sp_addlogin has too many arguments specified."},
      {"sp_addlogin 'fresh', 'y', 'master', 'klingon'", 15033,
       "'klingon' is not a valid official language name."},
  };
  for (const auto& c : cases) {
    RecordingSink sink = Run(c.sql);
    ASSERT_EQ(sink.Messages().size(), 1u) << c.sql;
    EXPECT_EQ(sink.Messages()[0].number, c.number) << c.sql;
    EXPECT_EQ(sink.Messages()[0].text, c.text) << c.sql;
    EXPECT_TRUE(sink.LastDone()->done_status & kDoneError);
  }
  EXPECT_FALSE(engine_->FindLogin("fresh"));
}

TEST_F(EngineTest, ServerRolesAreSetAndRefusedAsSqlServerDoes) {
  Run("sp_addlogin 'ops', 'pw'");
  RecordingSink sink = Run("EXEC sp_addsrvrolemember @loginame = N'ops', @rolename = N'dbcreator'");
  ASSERT_THAT(Numbers(sink), ElementsAre(15488));
  EXPECT_EQ(sink.Messages()[0].text, "'ops' added to role 'dbcreator'.");
  EXPECT_EQ(sink.LastDone()->done_status & (kDoneCount | kDoneError), 0);
  EXPECT_EQ(engine_->FindLogin("ops")->xstatus, 1024u);

  RecordingSink no_login = Run("sp_addsrvrolemember 'ghost', 'sysadmin'");
  ASSERT_THAT(Numbers(no_login), ElementsAre(15007));
  EXPECT_EQ(no_login.Messages()[0].text, "The login 'ghost' does not exist.");
  RecordingSink no_role = Run("sp_addsrvrolemember 'ops', 'chief'");
  ASSERT_THAT(Numbers(no_role), ElementsAre(15402));
  EXPECT_EQ(no_role.Messages()[0].text, "'chief' is not a fixed server role.");
  EXPECT_EQ(no_role.Messages()[0].cls, 11);

  ASSERT_THAT(Numbers(Run("sp_dropsrvrolemember 'ops', 'dbcreator'")), ElementsAre(15489));
  EXPECT_EQ(engine_->FindLogin("ops")->xstatus, 0u);
  EXPECT_THAT(Numbers(Run("sp_dropsrvrolemember 'sa', 'sysadmin'")), ElementsAre(15405));
}

TEST_F(EngineTest, ProceduresByRpcAnswerWithDoneProcAndReturnStatus) {
  RecordingSink sink = Rpc("sp_addlogin", {{"@loginame", std::string("rpc'user")},
                                           {"@passwd", std::string("пароль")},
                                           {"@defdb", std::string("Northwind")}});
  ASSERT_THAT(Numbers(sink), ElementsAre(15298));
  const auto& events = sink.events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2].kind, OutputEvent::Kind::kReturnStatus);
  EXPECT_EQ(events[events.size() - 2].status, 0);
  EXPECT_EQ(events.back().done_kind, DoneKind::kDoneProc);
  EXPECT_EQ(events.back().done_status, 0);
  EXPECT_TRUE(engine_->CheckPassword("rpc'user", "пароль"));

  // Positional parameters, and a failing call.
  RecordingSink again = Rpc("sp_addlogin", {{"", std::string("rpc'user")}, {"", std::string("x")}});
  ASSERT_THAT(Numbers(again), ElementsAre(15025));
  EXPECT_EQ(again.LastDone()->done_status, kDoneError);
  EXPECT_EQ(again.events()[again.events().size() - 2].status, 1);
  EXPECT_THAT(Numbers(Rpc("sp_unknown", {})), ElementsAre(2812));

  const std::string long_password(4000, 'p');
  ASSERT_THAT(
      Numbers(Rpc("sp_addlogin", {{"@loginame", std::string("long")}, {"@passwd", long_password}})),
      ElementsAre(15298));
  EXPECT_TRUE(engine_->CheckPassword("long", long_password));
}

TEST_F(EngineTest, OnlyPrivilegedLoginsChangeLoginsAndFiles) {
  Run("sp_addlogin 'plain', 'pw'");
  SessionContext plain = OpenAs("plain", "pw");
  EXPECT_THAT(Numbers(Run("sp_addlogin 'more', 'x'", &plain)), ElementsAre(15247));
  EXPECT_THAT(Numbers(Run("sp_addsrvrolemember 'plain', 'sysadmin'", &plain)), ElementsAre(15247));
  EXPECT_THAT(Numbers(Run("sp_detach_db 'pubs'", &plain)), ElementsAre(15247));
  EXPECT_THAT(Numbers(Run("BACKUP DATABASE pubs TO DISK = 'x.bak'", &plain)),
              ElementsAre(262, 3013));
  EXPECT_EQ(engine_->FindLogin("plain")->xstatus, 0u);
  // Changing one's own password needs the old one.
  EXPECT_THAT(Numbers(Run("sp_password 'wrong', 'new'", &plain)), ElementsAre(15211));
  EXPECT_THAT(Numbers(Run("sp_password 'pw', 'new'", &plain)), ElementsAre(15478));
  EXPECT_TRUE(engine_->CheckPassword("plain", "new"));
  // A logged-in login cannot be dropped; once it left, it can.
  EXPECT_THAT(Numbers(Run("sp_droplogin 'plain'")), ElementsAre(15434));
  engine_->CloseSession(plain.spid);
  EXPECT_THAT(Numbers(Run("sp_droplogin 'plain'")), ElementsAre(15492));
  EXPECT_FALSE(engine_->FindLogin("plain"));
}

TEST_F(EngineTest, TransactionsRefuseLoginAndBackupStatements) {
  EXPECT_THAT(Numbers(Run("BEGIN TRANSACTION EXEC sp_addlogin 'late', 'x'")), ElementsAre(15002));
  EXPECT_EQ(std::get<int64_t>(Run("SELECT @@trancount").Rows()[0][0]), 1);
  EXPECT_THAT(Numbers(Run("BACKUP DATABASE pubs TO DISK = 'p.bak'")), ElementsAre(3021, 3013));
  EXPECT_TRUE(Run("IF @@TRANCOUNT > 0 COMMIT TRAN").Messages().empty());
  EXPECT_EQ(std::get<int64_t>(Run("SELECT @@trancount").Rows()[0][0]), 0);
  EXPECT_THAT(Numbers(Run("COMMIT")), ElementsAre(3902));
  EXPECT_FALSE(engine_->FindLogin("late"));
}

}  // namespace
}  // namespace quorvel_testserver
