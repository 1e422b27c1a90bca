// The read-only answers: server name, sp_databases, sp_who, the login query, and the errors of
// statements the server does not know.

#include <gmock/gmock.h>

#include "engine_test_fixture.h"
#include "support/login_query_text.h"

namespace quorvel_testserver {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

constexpr const char* kLoginQuery = quorvel::testing::kLoginQueryText;

std::vector<OutputEvent::Kind> Kinds(const RecordingSink& sink) {
  std::vector<OutputEvent::Kind> kinds;
  for (const auto& e : sink.events()) kinds.push_back(e.kind);
  return kinds;
}

using K = OutputEvent::Kind;

TEST_F(EngineTest, ServerNameIsOneNamelessNVarCharColumnAndMayBeNull) {
  RecordingSink sink = Run("SELECT @@servername");
  ASSERT_THAT(Kinds(sink), ElementsAre(K::kBeginResult, K::kRow, K::kDone));
  const Column& column = sink.events()[0].columns.at(0);
  EXPECT_EQ(column.name, "");
  EXPECT_EQ(column.type, ColumnType::kNVarChar);
  EXPECT_TRUE(column.nullable);
  EXPECT_EQ(Text(sink.Rows()[0][0]), "QVHOST");
  const OutputEvent& done = sink.events()[2];
  EXPECT_EQ(done.done_kind, DoneKind::kDone);
  EXPECT_EQ(done.done_status, kDoneCount);
  EXPECT_EQ(done.count, 1);

  engine_->SetServerName(std::nullopt);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(Run("select @@SERVERNAME").Rows()[0][0]));
}

TEST_F(EngineTest, OtherScalarsAnswerAsSqlServer2000) {
  const auto rows = Run("SELECT @@spid SELECT DB_NAME() SELECT @@version").Rows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(Text(rows[0][0]), std::to_string(session_.spid));
  EXPECT_EQ(Text(rows[1][0]), "master");
  EXPECT_EQ(Text(rows[2][0]).rfind("Microsoft SQL Server  2000 - 8.00.2039", 0), 0u);
}

TEST_F(EngineTest, VersionFactsAnswerAsEachGeneration) {
  const struct {
    Generation generation;
    const char* version_start;
    int64_t microsoft_version;
    const char* product_version;  // nullptr: SERVERPROPERTY is unknown
  } cases[] = {
      {Generation::k2000, "Microsoft SQL Server  2000 - 8.00.2039 (Intel X86)", 0x080007F7,
       "8.00.2039"},
      {Generation::k70, "Microsoft SQL Server  7.00 - 7.00.1063 (Intel X86)", 0x07000427, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(GenerationName(c.generation));
    Become(c.generation);
    const auto rows = Run("SELECT @@version SELECT @@microsoftversion").Rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(Text(rows[0][0]).rfind(c.version_start, 0), 0u) << Text(rows[0][0]);
    EXPECT_EQ(Text(rows[1][0]), std::to_string(c.microsoft_version));
    RecordingSink property = Run("SELECT SERVERPROPERTY('ProductVersion')");
    if (c.product_version) {
      ASSERT_EQ(property.Rows().size(), 1u);
      EXPECT_EQ(Text(property.Rows()[0][0]), c.product_version);
    } else {
      EXPECT_THAT(Numbers(property), ElementsAre(195));
      EXPECT_TRUE(property.Rows().empty());
    }
  }
}

TEST_F(EngineTest, SpDatabasesListsEveryDatabaseByNameAsAProcedureWithoutCount) {
  for (const std::string sql :
       {"sp_databases", "EXEC sp_databases", "exec master.dbo.SP_DATABASES"}) {
    RecordingSink sink = Run(sql);
    ASSERT_THAT(Kinds(sink),
                ElementsAre(K::kBeginResult, K::kRow, K::kRow, K::kRow, K::kRow, K::kRow, K::kRow,
                            K::kDone, K::kReturnStatus, K::kDone, K::kDone))
        << sql;
    const auto& columns = sink.events()[0].columns;
    ASSERT_EQ(columns.size(), 3u);
    EXPECT_EQ(columns[0].name, "DATABASE_NAME");
    EXPECT_EQ(columns[1].name, "DATABASE_SIZE");
    EXPECT_EQ(columns[2].name, "REMARKS");
    EXPECT_EQ(columns[2].type, ColumnType::kVarChar);
    EXPECT_EQ(columns[2].size, 254);
    std::vector<std::string> names;
    for (const auto& row : sink.Rows()) {
      names.push_back(Text(row[0]));
      EXPECT_GT(std::get<int64_t>(row[1]), 0);
      EXPECT_TRUE(std::holds_alternative<std::monostate>(row[2]));
    }
    EXPECT_THAT(names, ElementsAre("master", "model", "msdb", "Northwind", "pubs", "tempdb"));
    const auto& events = sink.events();
    EXPECT_EQ(events[9].done_kind, DoneKind::kDoneProc);
    EXPECT_EQ(events[9].done_status & kDoneCount, 0);
    EXPECT_EQ(events.back().done_kind, DoneKind::kDone);
    EXPECT_EQ(events.back().done_status, 0);
  }
}

TEST_F(EngineTest, SpWhoHasTheEightColumnsBlankPaddedWithSystemAndSimulatedProcesses) {
  const int simulated = engine_->AddSimulatedSession("WS-7", std::nullopt, "sa");
  RecordingSink sink = Run("EXEC sp_who ");
  const auto& columns = sink.events().at(0).columns;
  std::vector<std::string> names;
  for (const auto& c : columns) names.push_back(c.name);
  EXPECT_THAT(
      names, ElementsAre("spid", "ecid", "status", "loginame", "hostname", "blk", "dbname", "cmd"));
  EXPECT_EQ(columns[0].type, ColumnType::kSmallInt);
  EXPECT_EQ(columns[2].type, ColumnType::kNChar);
  EXPECT_EQ(columns[4].type, ColumnType::kNChar);
  EXPECT_EQ(columns[4].size, 128);
  EXPECT_EQ(columns[5].type, ColumnType::kChar);
  EXPECT_EQ(columns[7].size, 16);
  const auto rows = sink.Rows();
  ASSERT_EQ(rows.size(), 12u);
  for (int spid = 1; spid <= 10; ++spid) {
    EXPECT_EQ(std::get<int64_t>(rows[spid - 1][0]), spid);
    EXPECT_EQ(Text(rows[spid - 1][4]), std::string(128, ' '));
  }
  const auto& own = rows[10];
  EXPECT_EQ(std::get<int64_t>(own[0]), session_.spid);
  EXPECT_EQ(Text(own[2]), "runnable" + std::string(22, ' '));
  EXPECT_EQ(Text(own[4]), "WS-TEST" + std::string(121, ' '));
  EXPECT_EQ(Text(own[5]), "0    ");
  EXPECT_EQ(Text(own[6]), "master");
  const auto& other = rows[11];
  EXPECT_EQ(std::get<int64_t>(other[0]), simulated);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(other[6]));
  EXPECT_EQ(Text(other[7]), "AWAITING COMMAND");

  EXPECT_EQ(Run("sp_who 'sa'").Rows().size(), 12u);
  EXPECT_THAT(Numbers(Run("sp_who 'nobody'")), ElementsAre(15007));

  // A workstation that sent no host name lists NULL there, in a nullable column.
  const int hostless = engine_->AddSimulatedSession(std::nullopt, "pubs", "sa");
  const RecordingSink again = Run("EXEC sp_who ");
  EXPECT_TRUE(again.events().at(0).columns[4].nullable);
  const auto with_null = again.Rows();
  ASSERT_EQ(with_null.size(), 13u);
  EXPECT_EQ(std::get<int64_t>(with_null[12][0]), hostless);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(with_null[12][4]));
  EXPECT_EQ(Text(with_null[12][6]), "pubs");
  EXPECT_EQ(Text(with_null[11][4]), "WS-7" + std::string(124, ' '));
}

TEST_F(EngineTest, LoginQueryAnswersItsColumnsOverSysxlogins) {
  RecordingSink sink = Run(kLoginQuery);
  const auto& columns = sink.events().at(0).columns;
  ASSERT_EQ(columns.size(), 17u);
  EXPECT_EQ(columns[0].name, "createdate");
  EXPECT_EQ(columns[0].type, ColumnType::kDateTimeN);
  EXPECT_EQ(columns[3].type, ColumnType::kNVarChar);
  EXPECT_EQ(columns[8].name, "sysadmin");
  EXPECT_EQ(columns[8].type, ColumnType::kIntN);
  EXPECT_EQ(columns[16].name, "loginname");
  std::map<std::string, std::vector<Value>> by_login;
  for (const auto& row : sink.Rows()) by_login[Text(row[16])] = row;
  ASSERT_EQ(by_login.size(), 2u);
  const auto& sa = by_login.at("sa");
  EXPECT_EQ(Text(sa[4]), "master");
  EXPECT_EQ(Text(sa[6]), "us_english");
  EXPECT_EQ(std::get<int64_t>(sa[7]), 0);
  EXPECT_EQ(std::get<int64_t>(sa[8]), 1);
  EXPECT_EQ(std::get<int64_t>(sa[9]), 0);
  EXPECT_TRUE(by_login.count("BUILTIN\\Administrators"));
  // The password column never holds the password itself.
  EXPECT_EQ(Text(sa[5]).find("secret"), std::string::npos);

  engine_->SetSysxloginsRemoved(true);
  RecordingSink removed = Run(kLoginQuery);
  ASSERT_EQ(removed.Messages().size(), 1u);
  EXPECT_EQ(removed.Messages()[0].number, 208);
  EXPECT_EQ(removed.Messages()[0].text, "Invalid object name 'master.dbo.sysxlogins'.");
  EXPECT_EQ(removed.LastDone()->done_status, kDoneError);
}

TEST_F(EngineTest, RoleBitsShowInTheLoginQuery) {
  Run("EXEC sp_addlogin N'ops', N'pw'; EXEC sp_addsrvrolemember N'ops', N'diskadmin'");
  const auto rows = Run("SELECT name, diskadmin = CONVERT(int, CASE WHEN (xstatus & 512) = 512 "
                        "THEN 1 ELSE 0 END) FROM master..sysxlogins WHERE name = 'OPS'")
                        .Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(Text(rows[0][0]), "ops");
  EXPECT_EQ(std::get<int64_t>(rows[0][1]), 1);
}

// Over the table as it stands: every column by name or *, a sorted and cut list, and a query that
// fails on some row answers its error alone.
TEST_F(EngineTest, QueriesReadSysxloginsInPlace) {
  Run("EXEC sp_addlogin N'zed', N'pw', N'pubs'");
  const auto star = Run("SELECT * FROM master.dbo.sysxlogins WHERE name = 'zed'").Rows();
  ASSERT_EQ(star.size(), 1u);
  const auto& row = star[0];
  ASSERT_EQ(row.size(), 9u);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(row[0]));
  EXPECT_EQ(Text(row[1]).size(), 34u);  // 0x and 16 bytes
  EXPECT_EQ(Text(row[5]), "zed");
  EXPECT_EQ(Text(row[6]).rfind("0x0100", 0), 0u);
  EXPECT_EQ(std::get<int64_t>(row[7]), 5);
  EXPECT_EQ(Text(Run("SELECT sid FROM master.dbo.sysxlogins WHERE name = 'sa'").Rows()[0][0]),
            "0x01");
  // The same sid from every query and after a restart.
  const std::string sid = Text(row[1]);
  engine_.reset();
  engine_ = MakeEngine();
  session_ = OpenAs("sa", "secret");
  EXPECT_EQ(Text(Run("SELECT sid FROM master..sysxlogins WHERE name = 'ZED'").Rows()[0][0]), sid);

  const auto sorted = Run("SELECT TOP 2 name FROM master.dbo.sysxlogins ORDER BY name DESC").Rows();
  ASSERT_EQ(sorted.size(), 2u);
  EXPECT_EQ(Text(sorted[0][0]), "zed");
  EXPECT_EQ(Text(sorted[1][0]), "sa");
  EXPECT_EQ(Run("SELECT TOP 1 name FROM master.dbo.sysxlogins").Rows().size(), 1u);

  const RecordingSink failed =
      Run("SELECT name, CONVERT(int, name) FROM master.dbo.sysxlogins ORDER BY 1");
  EXPECT_THAT(Numbers(failed), ElementsAre(245));
  EXPECT_THAT(Kinds(failed), ElementsAre(K::kMessage, K::kDone));
  EXPECT_THAT(Numbers(Run("SELECT nosuch FROM master.dbo.sysxlogins WHERE 1 = 0")),
              ElementsAre(207));
}

struct ErrorCase {
  const char* sql;
  int32_t number;
  const char* text;
};

TEST_F(EngineTest, UnknownStatementsGetSqlServerErrors) {
  const ErrorCase cases[] = {
      {"sp_nothing", 2812, "Could not find stored procedure 'sp_nothing'."},
      {"EXEC dbo.sp_who3 1", 2812, "Could not find stored procedure 'sp_who3'."},
      {"SELECT * FROM nothing", 208, "Invalid object name 'nothing'."},
      {"DELETE FROM pubs.dbo.authors", 208, "Invalid object name 'pubs.dbo.authors'."},
      {"UPDATE master.dbo.sysxlogins SET xstatus = 16", 259,
       "Ad hoc updates to system catalogs are not enabled. The system administrator must "
       "reconfigure SQL Server to allow this."},
      {"SELECT 1 FROM", 170, "Line 1: Incorrect syntax near 'FROM'."},
      {"SELECT 1\nSELECT )", 170, "Line 2: Incorrect syntax near ')'."},
      {"CREATE TABLE t (a int)", 170, "Line 1: Incorrect syntax near 'CREATE'."},
      {"SELECT x", 207, "Invalid column name 'x'."},
      {"USE nowhere", 911,
       "Could not locate entry in sysdatabases for database 'nowhere'. No entry found with that "
       "name. Make sure that the name is entered correctly."},
  };
  for (const auto& c : cases) {
    RecordingSink sink = Run(c.sql);
    ASSERT_FALSE(sink.Messages().empty()) << c.sql;
    EXPECT_EQ(sink.Messages()[0].number, c.number) << c.sql;
    EXPECT_EQ(sink.Messages()[0].text, c.text) << c.sql;
    EXPECT_TRUE(sink.LastDone()->done_status & kDoneError) << c.sql;
    EXPECT_EQ(sink.LastDone()->done_status & kDoneMore, 0) << c.sql;
  }
  EXPECT_THAT(Numbers(Run("SELECT 'open")), ElementsAre(105, 170));
  EXPECT_EQ(Run("SELECT 1\n\nEXEC sp_nothing").Messages().at(0).line, 3);
}

TEST_F(EngineTest, LiteralsAndIdentifiersDecodeAndNothingEscapesThem) {
  const auto rows = Run("SELECT N'it''s', 'a''''b', [x]]y] = 1, N'שלום', N'Привет'").Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(Text(rows[0][0]), "it's");
  EXPECT_EQ(Text(rows[0][1]), "a''b");
  EXPECT_EQ(Text(rows[0][3]), "שלום");
  EXPECT_EQ(Text(rows[0][4]), "Привет");
  EXPECT_EQ(Run("SELECT [x]]y] = 1").events()[0].columns[0].name, "x]y");

  // A login whose name looks like SQL stays a name.
  const std::string hostile = "x'; EXEC sp_droplogin 'sa' --";
  RecordingSink sink =
      Run("EXEC sp_addlogin @loginame = N'x''; EXEC sp_droplogin ''sa'' --', "
          "@passwd = N'p''w'");
  EXPECT_THAT(Numbers(sink), ElementsAre(15298));
  ASSERT_TRUE(engine_->FindLogin(hostile));
  EXPECT_TRUE(engine_->CheckPassword(hostile, "p'w"));
  EXPECT_TRUE(engine_->FindLogin("sa"));
}

TEST_F(EngineTest, HostileTextEndsInAnErrorNotACrash) {
  EXPECT_THAT(Numbers(Run("SELECT " + std::string(100000, '('))), ElementsAre(191));
  EXPECT_THAT(Numbers(Run("SELECT " + std::string(100000, '~') + "1")), ElementsAre(191));
  std::string nested_if;
  for (int i = 0; i < 10000; ++i) nested_if += "IF 1 = 1 ";
  EXPECT_THAT(Numbers(Run(nested_if + "SELECT 1")), ElementsAre(191));
  EXPECT_THAT(Numbers(Run("/* never closed")), ElementsAre(113));
  // LIKE with many wildcards stays quick.
  const auto rows = Run("SELECT CASE WHEN '" + std::string(5000, 'a') + "' LIKE '" +
                        std::string(40, '%') + std::string(40, 'a') + std::string(40, '%') +
                        "b' THEN 1 ELSE 0 END, CASE WHEN 'Harvix' LIKE 'h%_x' THEN 1 ELSE 0 END")
                        .Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(std::get<int64_t>(rows[0][0]), 0);
  EXPECT_EQ(std::get<int64_t>(rows[0][1]), 1);
  // A batch that does not parse keeps nothing of a password in the log.
  Run("EXEC sp_addlogin 'x', 'hunter2");
  EXPECT_EQ(engine_->StatementLog().back(), "EXEC sp_addlogin ******");
}

TEST_F(EngineTest, UseChangesTheDatabaseWithEnvChangeAndSetIsAccepted) {
  RecordingSink sink = Run("SET TEXTSIZE 2147483647 SET ANSI_NULLS ON; USE [pubs]");
  ASSERT_THAT(Numbers(sink), ElementsAre(5701));
  bool changed = false;
  for (const auto& e : sink.events()) {
    if (e.kind == K::kEnvChange) {
      changed = true;
      EXPECT_EQ(e.new_database, "pubs");
      EXPECT_EQ(e.old_database, "master");
    }
  }
  EXPECT_TRUE(changed);
  EXPECT_EQ(session_.database, "pubs");
  EXPECT_EQ(Text(Run("SELECT DB_NAME()").Rows()[0][0]), "pubs");
  // The census sees the move.
  for (const auto& s : engine_->Sessions()) {
    if (s.spid == session_.spid) {
      EXPECT_EQ(s.database.value_or(""), "pubs");
    }
  }
  // With NOCOUNT on a SELECT's DONE carries no count.
  RecordingSink quiet = Run("SET NOCOUNT ON SELECT 1");
  EXPECT_EQ(quiet.LastDone()->done_status & kDoneCount, 0);
}

TEST_F(EngineTest, ExecuteSqlBindsItsParametersAsValues) {
  RecordingSink sink;
  RpcCall call;
  call.procedure_id = 10;
  call.parameters = {
      {"", std::string("EXEC sp_addlogin @loginame = @P1, @passwd = @P2"), false, true},
      {"", std::string("@P1 nvarchar(4000), @P2 nvarchar(4000)"), false, true},
      {"@P1", std::string("o'hara"), false, true},
      {"@P2", std::string("pa'ss"), false, true}};
  engine_->ExecuteRpc(session_, call, true, sink);
  EXPECT_THAT(Numbers(sink), ElementsAre(15298));
  EXPECT_EQ(sink.LastDone()->done_kind, DoneKind::kDoneProc);
  EXPECT_EQ(sink.LastDone()->done_status & (kDoneCount | kDoneError), 0);
  EXPECT_TRUE(engine_->CheckPassword("o'hara", "pa'ss"));
  // The log keeps the call but never the password.
  const auto log = engine_->StatementLog();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().find("pa'ss"), std::string::npos);
  EXPECT_NE(log.back().find("RPC sp_executesql("), std::string::npos);
  EXPECT_NE(log.back().find("@P1=N'o''hara'"), std::string::npos);
}

TEST_F(EngineTest, BatchesMayBindParametersBranchAndReadSysdatabases) {
  const auto bound = Run("EXEC sp_executesql N'SELECT @a + 1, @b', N'@a int, @b nvarchar(10)', 41, "
                         "@b = N'x''y'")
                         .Rows();
  ASSERT_EQ(bound.size(), 1u);
  EXPECT_EQ(std::get<int64_t>(bound[0][0]), 42);
  EXPECT_EQ(Text(bound[0][1]), "x'y");
  EXPECT_THAT(Numbers(Run("EXEC sp_executesql N'SELECT @missing'")), ElementsAre(137));

  RecordingSink branch = Run("IF DB_NAME() = 'MASTER' PRINT 'yes' ELSE PRINT 'no'");
  ASSERT_EQ(branch.Messages().size(), 1u);
  EXPECT_EQ(branch.Messages()[0].text, "yes");

  const auto databases =
      Run("SELECT name, dbid FROM master.dbo.sysdatabases WHERE dbid > 4 ORDER BY dbid DESC")
          .Rows();
  ASSERT_EQ(databases.size(), 2u);
  EXPECT_EQ(Text(databases[0][0]), "Northwind");
  EXPECT_EQ(Text(databases[1][0]), "pubs");
}

TEST_F(EngineTest, StatementLogKeepsBatchesButMasksPasswords) {
  engine_->ClearStatementLog();
  Run("EXEC sp_who ");
  Run("EXEC sp_addlogin N'ann', N'hunter2', N'pubs'");
  Rpc("sp_addlogin", {{"@loginame", std::string("bob")}, {"@passwd", std::string("swordfish")}});
  const auto log = engine_->StatementLog();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0], "EXEC sp_who ");
  EXPECT_EQ(log[1], "EXEC sp_addlogin N'ann', '******', N'pubs'");
  EXPECT_EQ(log[2], "RPC sp_addlogin(@loginame=N'bob', @passwd='******')");
}

// Every literal that reaches a password parameter is masked, however the batch passes it.
TEST_F(EngineTest, StatementLogMasksPasswordsHoweverTheBatchPassesThem) {
  const std::vector<std::string> batches = {
      "EXEC sp_executesql N'EXEC sp_addlogin ''ann'', ''s3cret-1'''",
      "EXEC sp_executesql N'EXEC sp_addlogin @n, @p', N'@n sysname, @p sysname', N'ann', "
      "N's3cret-1'",
      "EXEC sp_executesql N'EXEC sp_addlogin @n, @p', N'@n sysname, @p sysname', "
      "@p = N's3cret-1', @n = N'ann'",
      "EXEC sp_executesql N'EXEC sp_addlogin @n, @PÄSS', N'@n sysname, @PÄSS nvarchar(20)', "
      "N'bea', N's3cret-2'",  // the declared name folds in other scripts too
      "DECLARE @pw sysname SET @pw = 's3cret-1' EXEC sp_addlogin 'ann', @pw",
      "DECLARE @pw sysname, @x sysname SELECT @x = N's3cret-1' SET @pw = @x "
      "EXEC sp_addlogin @loginame = 'ann', @passwd = @pw",
      "DECLARE @pw AS nvarchar(128) = 's3cret-1' EXEC master.dbo.sp_password NULL, @pw, 'ann'",
      "DECLARE @s nvarchar(400) SET @s = N'EXEC sp_addlogin ''ann'', @p' "
      "EXEC sp_executesql @s, N'@p sysname', @p = 's3cret-1'",
      "DECLARE @p sysname SET @p = 's3cret-1' "
      "EXEC sp_executesql N'EXEC sp_addlogin ''ann'', @pw', N'@pw sysname', @pw = @p",
      "EXEC sp_executesql N'EXEC sp_executesql N''EXEC sp_addlogin ''''ann'''', "
      "''''s3cret-1''''''' ",
      "sp_addlogin ann, s3cret1",
      "EXEC sp_password 's3cret-0', 's3cret-1', 'ann'",
      "EXEC sp_addlogin 'ann', 's3cret-1",  // never closed
  };
  for (const std::string& batch : batches) {
    Run(batch);
    const std::string logged = engine_->StatementLog().back();
    EXPECT_EQ(logged.find("s3cret"), std::string::npos) << logged;
    EXPECT_NE(logged.find("sp_"), std::string::npos) << logged;
  }
  // The server ran the batches it knows, with the password as given.
  EXPECT_TRUE(engine_->CheckPassword("ann", "s3cret-1"));
  EXPECT_TRUE(engine_->CheckPassword("bea", "s3cret-2"));
}

// A long batch is not searched token by token for its passwords, which took minutes for a few
// megabytes of calls: past its first quotation mark or password-taking procedure, nothing of it
// is logged, and every value an RPC binds to such a statement is masked.
TEST_F(EngineTest, StatementLogOfLongBatchesKeepsNoPassword) {
  std::string calls;
  for (int i = 0; i < 100000; ++i) calls += "EXEC sp_addlogin 'ann', 's3cret', N'pubs' ";
  Run(calls + "SELECT FROM");  // does not parse, so nothing of it runs
  EXPECT_EQ(engine_->StatementLog().back(), "EXEC sp_addlogin ******");
  std::string flat;
  for (int i = 0; i < 200000; ++i) flat += "sp_addlogin @x ";
  Run(flat);
  EXPECT_EQ(engine_->StatementLog().back(), "sp_addlogin ******");
  EXPECT_FALSE(engine_->FindLogin("ann"));

  RecordingSink sink;
  RpcCall call;
  call.procedure_id = 10;
  call.parameters = {{"", "EXEC sp_addlogin @n, @p --" + std::string(20000, '-'), false, true},
                     {"", std::string("@n sysname, @p sysname"), false, true},
                     {"", std::string("rpc3"), false, true},
                     {"", std::string("s3cret-3"), false, true}};
  engine_->ExecuteRpc(session_, call, true, sink);
  const std::string logged = engine_->StatementLog().back();
  EXPECT_EQ(logged.find("s3cret"), std::string::npos) << logged.substr(0, 80);
  EXPECT_TRUE(engine_->CheckPassword("rpc3", "s3cret-3"));  // it ran as sent
}

TEST_F(EngineTest, RpcLogMasksPasswordsBoundThroughExecuteSql) {
  const std::vector<std::vector<RpcParameter>> calls = {
      {{"", std::string("EXEC sp_addlogin N'rpc1', N's3cret-1'"), false, true}},
      {{"", std::string("DECLARE @q sysname SET @q = @P2 EXEC sp_addlogin @P1, @q"), false, true},
       {"", std::string("@P1 sysname, @P2 sysname"), false, true},
       {"", std::string("rpc2"), false, true},
       {"", std::string("s3cret-2"), false, true}},
      {{"", std::string("EXEC sp_addlogin @P1, @ΓΔÄ"), false, true},
       {"", std::string("@P1 sysname, @ΓΔÄ nvarchar(20)"), false, true},
       {"", std::string("rpc3"), false, true},
       {"", std::string("s3cret-3"), false, true}},
  };
  for (const auto& parameters : calls) {
    RecordingSink sink;
    RpcCall call;
    call.procedure_id = 10;
    call.parameters = parameters;
    engine_->ExecuteRpc(session_, call, true, sink);
    const std::string logged = engine_->StatementLog().back();
    EXPECT_EQ(logged.find("s3cret"), std::string::npos) << logged;
    EXPECT_NE(logged.find("rpc"), std::string::npos) << logged;
  }
  EXPECT_TRUE(engine_->CheckPassword("rpc1", "s3cret-1"));
  // Bound by position to a declared name in capitals of other scripts, the value still arrives.
  EXPECT_TRUE(engine_->CheckPassword("rpc3", "s3cret-3"));
}

// A name past 128 characters is refused before anything runs; the message quotes its first 128.
TEST_F(EngineTest, NamesLongerThan128CharactersAreRefusedWith103) {
  const auto expected = [](const std::string& start) {
    return "The identifier that starts with '" + start + "' is too long. Maximum length is 128.";
  };
  const std::string a128(128, 'a');
  const struct {
    std::string sql;
    std::string start;
  } cases[] = {
      {"EXEC [" + std::string(33000, 'a') + "]", a128},
      {"SELECT " + std::string(129, 'a'), a128},
      {"SELECT @" + std::string(200, 'a'), "@" + std::string(127, 'a')},
      {"EXEC sp_executesql N'SELECT \"" + std::string(300, 'a') + "\"'", a128},
  };
  for (const auto& c : cases) {
    const RecordingSink sink = Run(c.sql);
    ASSERT_THAT(Numbers(sink), ElementsAre(103)) << c.sql.substr(0, 40);
    EXPECT_EQ(sink.Messages()[0].text, expected(c.start));
    EXPECT_EQ(sink.Messages()[0].cls, 15);
    EXPECT_TRUE(sink.LastDone()->done_status & kDoneError);
  }
  // 128 characters are still a name.
  EXPECT_THAT(Numbers(Run("EXEC [" + std::string(128, 'b') + "]")), ElementsAre(2812));
}

}  // namespace
}  // namespace quorvel_testserver
