#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "databases/census.h"
#include "integration/catalogue_server_fixture.h"
#include "shell/app_settings.h"
#include "support/scripted_tds_server.h"

namespace quorvel {
namespace {

using testing::NoMessages;

class CensusCountTest : public testing::CatalogueServerTest {
 protected:
  void Session(const std::string& host, const std::optional<std::string>& database) {
    Server().AddSimulatedSession(host, database);
  }
  QString Hosts() const { return ResultText().toString(); }
  // The count of a census that must succeed; -1 (and a failure) when it did not.
  int16_t Count(const QString& name) {
    const Result<int16_t> count = CountConnections(name);
    EXPECT_TRUE(count.ok()) << count.error().description.toStdString();
    return count.ok() ? count.value() : int16_t{-1};
  }
  // The error of a census that must fail.
  DataAccessError Failure(const QString& name) {
    const Result<int16_t> count = CountConnections(name);
    EXPECT_FALSE(count.ok()) << "counted " << count.value();
    return count.ok() ? DataAccessError{} : count.error();
  }
};

TEST_F(CensusCountTest, ListsEveryMatchingRowInOrder) {
  Session("A", "pubs");
  Session("OTHER", "Northwind");
  Session("B", "pubs");
  Session("NONE", std::nullopt);
  Session("A", "pubs");
  Server().ClearStatementLog();
  EXPECT_EQ(Count("pubs"), 3);
  EXPECT_EQ(ResultText(), QVariant(QString("A\r\nB\r\nA\r\n")));
  // The statement goes out as written, its trailing blank included.
  EXPECT_EQ(Server().StatementLog(), std::vector<std::string>{"EXEC sp_who "});

  EXPECT_EQ(Count("Northwind"), 1);
  EXPECT_EQ(Hosts(), "OTHER\r\n");
  EXPECT_TRUE(NoMessages(*ui_));
}

TEST_F(CensusCountTest, HostNamesAreTrimmedOfBlanksOnly) {
  Session("  WS 7  ", "pubs");
  Session("", "pubs");
  Session("\tTAB", "pubs");
  EXPECT_EQ(Count("pubs"), 3);
  EXPECT_EQ(Hosts(), "WS 7\r\n\r\n\tTAB\r\n");
}

TEST_F(CensusCountTest, ASessionWithoutAHostNameCountsButListsNoLine) {
  Session("A", "pubs");
  Server().AddSimulatedSessionWithoutHost("pubs");
  Session("B", "pubs");
  EXPECT_EQ(Count("pubs"), 3);
  EXPECT_EQ(Hosts(), "A\r\nB\r\n");
  EXPECT_TRUE(NoMessages(*ui_));
}

TEST_F(CensusCountTest, NamesAreMatchedWhole) {
  Session("Q", "O'Brien");
  Session("U", "a_b");
  Session("L", "a_bc");
  Session("X", "axb");
  Session("E", "");
  struct Case {
    QString name;
    int16_t count;
    QString hosts;
  } cases[] = {
      {"O'Brien", 1, "Q\r\n"},     {"a_b", 1, "U\r\n"}, {"a_bc", 1, "L\r\n"}, {"a%", 0, ""},
      {"O'Brien' OR ''='", 0, ""}, {"nobody", 0, ""},   {"", 1, "E\r\n"},  // no database selected:
                                                                           // only the rows whose
                                                                           // dbname is empty text
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Count(c.name), c.count) << c.name.toStdString();
    EXPECT_EQ(Hosts(), c.hosts) << c.name.toStdString();
  }
}

// The count has 16 bits: beyond them it stays at the largest value instead of wrapping to a
// negative number or reading as "nobody", and the host list still names every row.
TEST_F(CensusCountTest, MoreRowsThanTheCountHoldsStayPositive) {
  constexpr int kSessions = 32768 + 5;
  Server().AddBulkSessions(kSessions, "BULK", "crowded");
  Session("LAST", "crowded");
  EXPECT_EQ(Count("crowded"), 32767);
  const QString hosts = Hosts();
  EXPECT_EQ(hosts.count("\r\n"), kSessions + 1);
  EXPECT_TRUE(hosts.endsWith("LAST\r\n"));
  EXPECT_TRUE(NoMessages(*ui_));
}

TEST_F(CensusCountTest, OwnSessionCountsOnMaster) {
  int on_master = 0;
  for (const auto& session : Server().Sessions()) {
    if (session.database == "master") ++on_master;
  }
  ASSERT_GE(on_master, 1);
  EXPECT_EQ(Count("master"), on_master);
  EXPECT_EQ(Hosts().count("\r\n"), on_master);
}

// A census that cannot be taken is an error for the caller to show, never "nobody": the
// caller would report the database free and a restore would go ahead.
TEST_F(CensusCountTest, AFailedCensusIsAnErrorAndShowsNothingItself) {
  Session("A", "pubs");
  ASSERT_EQ(Count("pubs"), 1);
  ASSERT_EQ(Hosts(), "A\r\n");

  FailNext("sp_who", 50321, "census refused");
  const DataAccessError refused = Failure("pubs");
  EXPECT_EQ(refused.number, 50321);
  EXPECT_EQ(refused.description, "census refused");
  EXPECT_EQ(ResultText(), QVariant(QString("")));

  // A database nobody uses also overwrites the list the last call left.
  ASSERT_EQ(Count("pubs"), 1);
  EXPECT_EQ(Count("Northwind"), 0);
  EXPECT_EQ(Hosts(), "");

  ASSERT_EQ(Count("pubs"), 1);
  quorvel_testserver::Fault drop;
  drop.pattern = "sp_who";
  drop.action = quorvel_testserver::FaultAction::kDropConnection;
  Server().InjectFault(drop);
  const DataAccessError dropped = Failure("pubs");
  EXPECT_NE(dropped.number, 0);
  EXPECT_FALSE(dropped.description.isEmpty());
  EXPECT_EQ(Hosts(), "");
  // The connection is gone: every later census fails too.
  EXPECT_NE(Failure("pubs").number, 0);
  EXPECT_TRUE(NoMessages(*ui_));
}

// A server whose list of sessions has no dbname column cannot say who uses the database.
TEST(CensusAnswerTest, AnAnswerWithoutItsDatabaseColumnIsAnError) {
  using testing::ScriptedTdsServer;
  testing::ResetProgramState();
  testing::RecorderUiServices& ui = testing::InstallRecorder();
  ScriptedTdsServer server([](const std::string& sql, ScriptedTdsServer::Reply& reply) {
    if (sql != "EXEC sp_who ") return ScriptedTdsServer::AnswerNothing(sql, reply);
    ScriptedTdsServer::Column host;
    host.name = "hostname";
    reply.Columns({host});
    reply.Row({std::string("WS-1")});
    reply.Done(0x10, 1);
  });
  AppSettings().ServerName = server.DataSource();
  AppSettings().AdminLogin = "sa";
  ASSERT_TRUE(OpenConnection());
  ResultText() = QStringLiteral("old list\r\n");
  const Result<int16_t> census = CountConnections("pubs");
  ASSERT_FALSE(census.ok());
  EXPECT_EQ(census.error().number, 3265);
  EXPECT_EQ(ResultText(), QVariant(QString("")));
  EXPECT_TRUE(NoMessages(ui));
  testing::ResetProgramState();
}

}  // namespace
}  // namespace quorvel
