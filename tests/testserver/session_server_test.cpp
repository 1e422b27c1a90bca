// The session layer end to end: logins, batches, multi-packet traffic, attention, connection
// limits and shutdown, through ODBC (FreeTDS) and a raw client.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "quorvel_testserver/server.h"
#include "tds_test_support.h"

namespace {

using qts_test::Odbc;
using qts_test::RawClient;
using quorvel_testserver::Generation;
using quorvel_testserver::GenerationName;
using quorvel_testserver::Server;
using quorvel_testserver::ServerOptions;

std::unique_ptr<Server> StartServer(ServerOptions options = {}) {
  options.listen_host = "127.0.0.1";
  options.port = 0;
  options.data_dir.clear();  // memory only
  if (!options.server_name) options.server_name = "SESSIONTEST";
  auto server = std::make_unique<Server>(options);
  std::string error;
  EXPECT_TRUE(server->Start(&error)) << error;
  return server;
}

TEST(SessionServer, OdbcLogsInAndReadsServerName) {
  auto server = StartServer();
  ASSERT_NE(server->port(), 0);
  Odbc db;
  ASSERT_TRUE(db.Connect(server->port())) << db.AllText();
  ASSERT_TRUE(SQL_SUCCEEDED(db.Exec("SELECT @@servername"))) << db.AllText();
  ASSERT_EQ(db.rows().size(), 1u);
  EXPECT_EQ(db.rows()[0][0], std::optional<std::string>("SESSIONTEST"));

  server->SetServerName(std::nullopt);
  ASSERT_TRUE(SQL_SUCCEEDED(db.Exec("SELECT @@servername"))) << db.AllText();
  ASSERT_EQ(db.rows().size(), 1u);
  EXPECT_EQ(db.rows()[0][0], std::nullopt);
}

// The server field of every message is the name @@servername answers, renamed or NULL alike.
TEST(SessionServer, MessagesCarryTheNameThatServernameAnswers) {
  auto server = StartServer();
  RawClient raw(server->port());
  const auto login = raw.Login();
  ASSERT_TRUE(login);
  const auto ucs2 = [](const std::string& ascii) {
    std::string units;
    for (char c : ascii) units += std::string{c, '\0'};
    return units;
  };
  EXPECT_EQ(qts_test::Summarize(*login).message_servers,
            (std::vector<std::string>{ucs2("SESSIONTEST"), ucs2("SESSIONTEST")}));
  for (const std::optional<std::string>& name :
       {std::optional<std::string>("RENAMED"), std::optional<std::string>()}) {
    server->SetServerName(name);
    const auto reply = raw.Batch("EXEC sp_no_such_procedure");
    ASSERT_TRUE(reply);
    const auto summary = qts_test::Summarize(*reply);
    EXPECT_EQ(summary.errors, std::vector<int32_t>{2812});
    EXPECT_EQ(summary.message_servers, std::vector<std::string>{ucs2(name.value_or(""))});
  }
}

TEST(SessionServer, WrongPasswordIsRefusedWith18456AndTheConnectionClosed) {
  ServerOptions options;
  options.sa_password = "Secret-1";
  auto server = StartServer(options);
  RawClient raw(server->port());
  auto reply = raw.Login("sa", "wrong");
  ASSERT_TRUE(reply);
  const auto summary = qts_test::Summarize(*reply);
  EXPECT_TRUE(summary.well_formed);
  EXPECT_FALSE(summary.login_ack);
  EXPECT_EQ(summary.errors, std::vector<int32_t>{18456});
  ASSERT_FALSE(summary.done_status.empty());
  EXPECT_TRUE(summary.done_status.back() & 0x02);
  EXPECT_TRUE(raw.ClosedByServer());

  Odbc bad;
  EXPECT_FALSE(bad.Connect(server->port(), "sa", "wrong"));
  EXPECT_TRUE(bad.HasNative(18456)) << bad.AllText();
  Odbc good;
  EXPECT_TRUE(good.Connect(server->port(), "sa", "Secret-1")) << good.AllText();
}

TEST(SessionServer, LoginReplyCarriesTheSessionSpidAndTheExpectedTokens) {
  auto server = StartServer();
  RawClient raw(server->port());
  auto reply = raw.Login();
  ASSERT_TRUE(reply);
  const auto summary = qts_test::Summarize(*reply);
  EXPECT_TRUE(summary.well_formed);
  EXPECT_TRUE(summary.login_ack);
  EXPECT_EQ(summary.infos, (std::vector<int32_t>{5701, 5703}));
  ASSERT_EQ(summary.done_status.size(), 1u);
  EXPECT_EQ(reply->back(), '\0');
  EXPECT_GE(raw.last_spid(), 51);
  // The reply to a batch carries the same spid.
  const uint16_t spid = raw.last_spid();
  ASSERT_TRUE(raw.Batch("SELECT @@servername"));
  EXPECT_EQ(raw.last_spid(), spid);
}

// SQL Server 7.0 knows no PRELOGIN: a connection that opens with one is ended unanswered.
TEST(SessionServer, SqlServer70EndsAConnectionThatOpensWithPrelogin) {
  ServerOptions options;
  options.generation = Generation::k70;
  auto server = StartServer(options);
  RawClient raw(server->port());
  ASSERT_TRUE(raw.Send(qts_test::Packet(0x12, qts_test::PreloginPayload())));
  EXPECT_FALSE(raw.ReadMessage(3000)) << "no PRELOGIN reply";
  EXPECT_EQ(server->ClientSessionCount(), 0);
  // The same server signs in a client that opens with LOGIN7.
  RawClient direct(server->port());
  const auto reply = direct.LoginWithoutPrelogin();
  ASSERT_TRUE(reply);
  EXPECT_TRUE(qts_test::Summarize(*reply).login_ack);
}

// After LOGINACK both sides speak the lower of the client's version and the product's, and the
// login reply already states the sort order in that version's form.
TEST(SessionServer, LoginReplyIsInTheFormOfTheVersionBothSpeak) {
  const std::string tds70 = std::string("\x07\x00\x00\x00", 4);
  const std::string tds71 = std::string("\x71\x00\x00\x01", 4);
  const std::string v2000 = std::string("\x08\x00\x07\xF7", 4);
  const std::string v70 = std::string("\x07\x00\x04\x27", 4);
  const std::vector<int> env70 = {1, 5, 6, 2, 4};  // database, locale, comparison, language, size
  const std::vector<int> env71 = {1, 7, 2, 4};     // database, collation, language, size
  const struct {
    Generation generation;
    uint32_t asked;
    bool prelogin;
    std::vector<int> env_types;
    std::string tds;
    std::string program;
  } cases[] = {
      {Generation::k2000, 0x71000001, true, env71, tds71, v2000},
      {Generation::k2000, 0x70000000, false, env70, tds70, v2000},
      {Generation::k70, 0x70000000, false, env70, tds70, v70},
      {Generation::k70, 0x71000001, false, env70, tds70, v70},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(GenerationName(c.generation)) + " asked " + std::to_string(c.asked));
    ServerOptions options;
    options.generation = c.generation;
    auto server = StartServer(options);
    RawClient raw(server->port());
    const auto reply = c.prelogin ? raw.Login() : raw.LoginWithoutPrelogin(c.asked);
    ASSERT_TRUE(reply);
    const auto summary = qts_test::Summarize(*reply);
    EXPECT_TRUE(summary.well_formed);
    EXPECT_EQ(summary.env_types, c.env_types);
    EXPECT_EQ(summary.infos, (std::vector<int32_t>{5701, 5703}));
    EXPECT_EQ(summary.login_ack_tds, c.tds);
    EXPECT_EQ(summary.login_ack_program, c.program);
    // A text column's metadata: type 0xE7, its byte size, then the collation only from 7.1 on,
    // then the column's (empty) name.
    const auto result = raw.Batch("SELECT @@servername");
    ASSERT_TRUE(result);
    ASSERT_GT(result->size(), 16u);
    EXPECT_EQ(static_cast<uint8_t>((*result)[0]), 0x81);
    EXPECT_EQ(static_cast<uint8_t>((*result)[7]), 0xE7);
    const size_t name_at = 10 + (c.tds == tds71 ? 5 : 0);
    EXPECT_EQ((*result)[name_at], '\0') << "no collation bytes before the name at 7.0";
    EXPECT_EQ(static_cast<uint8_t>((*result)[name_at + 1]), 0xD1) << "the row follows";
  }
}

TEST(SessionServer, LargeRequestsSpanPacketsAndOversizedOnesEndOnlyThatConnection) {
  auto server = StartServer();
  // A batch of about 40 KB arrives over many 4 KB packets from FreeTDS.
  Odbc db;
  ASSERT_TRUE(db.Connect(server->port()));
  const std::string padded = "SELECT @@servername" + std::string(20000, ' ');
  ASSERT_TRUE(SQL_SUCCEEDED(db.Exec(padded))) << db.AllText();
  ASSERT_EQ(db.rows().size(), 1u);

  // Past the request bound the server closes the connection instead of buffering on.
  RawClient raw(server->port());
  ASSERT_TRUE(raw.Login());
  const std::string chunk(32000, 'x');
  bool closed = false;
  for (size_t sent = 0; sent <= Server::kMaxRequestBytes + chunk.size(); sent += chunk.size()) {
    if (!raw.Send(qts_test::Packet(0x01, chunk, /*last=*/false))) {
      closed = true;
      break;
    }
  }
  EXPECT_TRUE(closed || raw.ClosedByServer());
  ASSERT_TRUE(SQL_SUCCEEDED(db.Exec("SELECT @@servername"))) << db.AllText();
}

TEST(SessionServer, LongAnswersSpanPacketsOfTheNegotiatedSize) {
  auto server = StartServer();
  server->AddBulkSessions(3000, "BULKHOST", "pubs");
  RawClient raw(server->port());
  ASSERT_TRUE(raw.Login());
  const int before = raw.packets();
  auto reply = raw.Batch("sp_who");
  ASSERT_TRUE(reply);
  EXPECT_GT(raw.packets() - before, 100);
  EXPECT_LE(raw.max_packet(), 4096u);

  // A client that asks for smaller packets gets them; one that asks too much gets 32 KiB.
  for (auto [asked, granted] : {std::pair{1024u, size_t{1024}}, {1u << 20, size_t{32768}}}) {
    RawClient sized(server->port());
    ASSERT_TRUE(sized.Login("sa", "", asked));
    ASSERT_TRUE(sized.Batch("sp_who"));
    EXPECT_EQ(sized.max_packet(), granted);
  }

  Odbc db;
  ASSERT_TRUE(db.Connect(server->port()));
  ASSERT_TRUE(SQL_SUCCEEDED(db.Exec("sp_who"))) << db.AllText();
  EXPECT_GE(db.rows().size(), 3000u);
}

TEST(SessionServer, ClosingAStatementWithRowsUnreadCancelsItAndTheConnectionGoesOn) {
  auto server = StartServer();
  server->AddBulkSessions(20000, "BULKHOST", "pubs");
  Odbc db;
  ASSERT_TRUE(db.Connect(server->port()));
  db.SetQueryTimeout(30);  // a garbled cancel would otherwise wait for ever
  for (int round = 0; round < 5; ++round) {
    SQLHSTMT stmt = db.stmt();
    ASSERT_TRUE(SQL_SUCCEEDED(SQLExecDirect(stmt, (SQLCHAR*)"sp_who", SQL_NTS)));
    ASSERT_TRUE(SQL_SUCCEEDED(SQLFetch(stmt)));
    // FreeTDS sends ATTENTION here and reads up to its acknowledgement.
    ASSERT_TRUE(SQL_SUCCEEDED(SQLCancel(stmt)));
    SQLFreeStmt(stmt, SQL_CLOSE);
    ASSERT_TRUE(SQL_SUCCEEDED(db.Exec("SELECT @@servername"))) << db.AllText();
    ASSERT_EQ(db.rows().size(), 1u);
    EXPECT_EQ(db.rows()[0][0], std::optional<std::string>("SESSIONTEST"));
  }
}

TEST(SessionServer, AttentionAfterAFinishedRequestIsAcknowledged) {
  auto server = StartServer();
  RawClient raw(server->port());
  ASSERT_TRUE(raw.Login());
  ASSERT_TRUE(raw.Batch("SELECT @@servername"));
  ASSERT_TRUE(raw.Send(qts_test::Packet(0x06, "")));
  auto ack = raw.ReadMessage();
  ASSERT_TRUE(ack);
  const auto summary = qts_test::Summarize(*ack);
  ASSERT_EQ(summary.done_status.size(), 1u);
  EXPECT_EQ(summary.done_status[0] & 0x20, 0x20);
  // Still usable.
  auto again = raw.Batch("SELECT @@servername");
  ASSERT_TRUE(again);
  EXPECT_TRUE(qts_test::Summarize(*again).errors.empty());

  // A request given up halfway through its packets is forgotten, not glued to the next one.
  ASSERT_TRUE(raw.Send(qts_test::Packet(0x01, qts_test::Ucs2("sp_dat"), /*last=*/false)));
  ASSERT_TRUE(raw.Send(qts_test::Packet(0x06, "")));
  ack = raw.ReadMessage();
  ASSERT_TRUE(ack);
  EXPECT_EQ(qts_test::Summarize(*ack).done_status.back() & 0x20, 0x20);
  again = raw.Batch("SELECT @@servername");
  ASSERT_TRUE(again);
  EXPECT_TRUE(qts_test::Summarize(*again).errors.empty());
}

TEST(SessionServer, DelayedStatementIsCancelledByTheClientTimeout) {
  auto server = StartServer();
  quorvel_testserver::Fault delay;
  delay.pattern = "SELECT";
  delay.action = quorvel_testserver::FaultAction::kDelay;
  delay.delay_ms = 20000;
  server->InjectFault(delay);

  Odbc db;
  ASSERT_TRUE(db.Connect(server->port()));
  db.SetQueryTimeout(1);
  const auto start = std::chrono::steady_clock::now();
  const SQLRETURN rc = db.Exec("SELECT @@servername");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(SQL_SUCCEEDED(rc));
  ASSERT_FALSE(db.diags().empty());
  EXPECT_EQ(db.diags()[0].state, "HYT00") << db.AllText();
  EXPECT_LT(took, std::chrono::seconds(15));
  // The fault applied once; the connection goes on.
  db.SetQueryTimeout(0);
  ASSERT_TRUE(SQL_SUCCEEDED(db.Exec("SELECT @@servername"))) << db.AllText();
  EXPECT_EQ(db.rows().size(), 1u);
}

TEST(SessionServer, DropConnectionFaultClosesOnlyThatConnection) {
  auto server = StartServer();
  quorvel_testserver::Fault drop;
  drop.pattern = "sp_who";
  drop.action = quorvel_testserver::FaultAction::kDropConnection;
  server->InjectFault(drop);
  Odbc other;
  ASSERT_TRUE(other.Connect(server->port()));
  Odbc db;
  ASSERT_TRUE(db.Connect(server->port()));
  EXPECT_EQ(db.Exec("sp_who"), SQL_ERROR);
  EXPECT_EQ(db.Exec("SELECT @@servername"), SQL_ERROR);  // the link is gone
  ASSERT_FALSE(db.diags().empty());
  EXPECT_EQ(db.diags()[0].state.substr(0, 2), "08") << db.AllText();
  ASSERT_TRUE(SQL_SUCCEEDED(other.Exec("SELECT @@servername"))) << other.AllText();
  EXPECT_EQ(other.rows().size(), 1u);
}

TEST(SessionServer, HostlessSessionsAndEmptyListsReachAnOdbcClientAsNullAndNoRows) {
  auto server = StartServer();
  const int hostless = server->AddSimulatedSessionWithoutHost(std::string("pubs"));
  Odbc db;
  ASSERT_TRUE(db.Connect(server->port()));
  ASSERT_TRUE(SQL_SUCCEEDED(db.Exec("EXEC sp_who "))) << db.AllText();
  int found = 0;
  for (const auto& row : db.rows()) {
    if (row.at(0) != std::to_string(hostless)) continue;
    ++found;
    EXPECT_EQ(row.at(4), std::nullopt);
    EXPECT_EQ(row.at(6), std::optional<std::string>("pubs"));
  }
  EXPECT_EQ(found, 1);

  quorvel_testserver::Fault empty;
  empty.pattern = "sp_databases";
  empty.action = quorvel_testserver::FaultAction::kEmptyResult;
  server->InjectFault(empty);
  ASSERT_TRUE(SQL_SUCCEEDED(db.Exec("sp_databases"))) << db.AllText();
  EXPECT_TRUE(db.rows().empty());
  ASSERT_TRUE(SQL_SUCCEEDED(db.Exec("sp_databases"))) << db.AllText();
  EXPECT_EQ(db.rows().size(), 6u);
}

TEST(SessionServer, TwoHundredClientsAtOnceAreAllAnswered) {
  auto server = StartServer();
  constexpr int kClients = 200;
  constexpr int kStatements = 5;
  std::atomic<int> answered{0};
  std::atomic<int> connected{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&] {
      Odbc db;
      if (!db.Connect(server->port())) return;
      ++connected;
      while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      for (int k = 0; k < kStatements; ++k) {
        if (SQL_SUCCEEDED(db.Exec("SELECT @@servername")) && db.rows().size() == 1 &&
            db.rows()[0][0] == std::optional<std::string>("SESSIONTEST")) {
          ++answered;
        }
      }
    });
  }
  // All logged in at the same moment before any runs its statements.
  for (int i = 0; i < 600 && connected < kClients; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(connected.load(), kClients);
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(answered.load(), kClients * kStatements);
}

TEST(SessionServer, ConnectionsPastTheLimitAreRefusedUntilOneCloses) {
  ServerOptions options;
  options.max_connections = 2;
  auto server = StartServer(options);
  auto a = std::make_unique<RawClient>(server->port());
  RawClient b(server->port());
  ASSERT_TRUE(a->Login());
  ASSERT_TRUE(b.Login());
  RawClient c(server->port());
  EXPECT_TRUE(c.ClosedByServer());
  a.reset();
  // The freed place is taken back once the server has noticed the close.
  bool ok = false;
  for (int i = 0; i < 50 && !ok; ++i) {
    RawClient d(server->port());
    ok = d.Login().has_value();
    if (!ok) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(ok);
}

TEST(SessionServer, StopEndsIdleAndHalfLoggedInClientsPromptly) {
  auto server = StartServer();
  Odbc idle;
  ASSERT_TRUE(idle.Connect(server->port()));
  RawClient half(server->port());
  ASSERT_TRUE(half.Send(qts_test::Packet(0x12, qts_test::PreloginPayload())));
  ASSERT_TRUE(half.ReadMessage());
  const auto start = std::chrono::steady_clock::now();
  server->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(server->port(), 0);
  EXPECT_TRUE(half.ClosedByServer());
  // And it can serve again.
  std::string error;
  ASSERT_TRUE(server->Start(&error)) << error;
  Odbc again;
  EXPECT_TRUE(again.Connect(server->port())) << again.AllText();
}

}  // namespace
