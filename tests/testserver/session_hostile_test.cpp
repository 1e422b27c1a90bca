// Hostile and broken clients: each ends only its own connection, and a normal client still logs
// in and works afterwards.

#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "quorvel_testserver/server.h"
#include "tds_test_support.h"

namespace {

using qts_test::Odbc;
using qts_test::Packet;
using qts_test::RawClient;

class Hostile : public ::testing::Test {
 protected:
  void SetUp() override {
    quorvel_testserver::ServerOptions options;
    options.port = 0;
    options.server_name = "HOSTILE";
    server_ = std::make_unique<quorvel_testserver::Server>(options);
    std::string error;
    ASSERT_TRUE(server_->Start(&error)) << error;
  }

  // The proof that nothing broke for anyone else.
  void ExpectNormalClientWorks() {
    Odbc db;
    ASSERT_TRUE(db.Connect(server_->port())) << db.AllText();
    ASSERT_TRUE(SQL_SUCCEEDED(db.Exec("SELECT @@servername"))) << db.AllText();
    ASSERT_EQ(db.rows().size(), 1u);
    EXPECT_EQ(db.rows()[0][0], std::optional<std::string>("HOSTILE"));
  }

  uint16_t port() const { return server_->port(); }
  std::unique_ptr<quorvel_testserver::Server> server_;
};

TEST_F(Hostile, BrokenFramingEndsTheConnection) {
  struct Case {
    const char* what;
    std::string bytes;
    bool expect_close;  // false: the client leaves first
  };
  const std::string prelogin = qts_test::PreloginPayload();
  const std::vector<Case> cases = {
      {"length below the header", Packet(0x12, prelogin, true, 4), true},
      {"length past 32 KiB", Packet(0x12, prelogin, true, 0xFFFF), true},
      {"garbage packet type", Packet(0x42, prelogin), true},
      {"batch before login", Packet(0x01, qts_test::Ucs2("SELECT 1")), true},
      {"prelogin option past the end", Packet(0x12, std::string("\x00\x7F\x00\x00\x06\xFF", 6)),
       true},
      {"truncated header", std::string("\x12\x01\x00", 3), false},
      {"packet shorter than its length", Packet(0x12, prelogin, true, 200), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawClient raw(port());
    ASSERT_TRUE(raw.Send(c.bytes));
    if (c.expect_close) {
      EXPECT_TRUE(raw.ClosedByServer());
    } else {
      raw.Close();  // disconnect mid-message
    }
  }
  ExpectNormalClientWorks();
}

TEST_F(Hostile, Login7WithBadOffsetsOrLengthsIsRefused) {
  const std::string good = qts_test::Login7Payload("sa", "");
  std::vector<std::pair<std::string, std::string>> cases;
  for (size_t pair = 0; pair < 9; ++pair) {
    std::string bad = good;
    bad[36 + 4 * pair] = '\xF0';
    bad[36 + 4 * pair + 1] = '\xFF';
    bad[36 + 4 * pair + 2] = 8;
    cases.push_back({"offset past the packet, field " + std::to_string(pair), bad});
  }
  std::string huge_length = good;
  huge_length[2] = 0x10;
  cases.push_back({"length field past the packet", huge_length});
  cases.push_back({"shorter than its fixed part", good.substr(0, 50)});
  for (const auto& [what, payload] : cases) {
    SCOPED_TRACE(what);
    RawClient raw(port());
    ASSERT_TRUE(raw.Send(Packet(0x12, qts_test::PreloginPayload())));
    ASSERT_TRUE(raw.ReadMessage());
    ASSERT_TRUE(raw.Send(Packet(0x10, payload)));
    EXPECT_TRUE(raw.ClosedByServer());
  }
  ExpectNormalClientWorks();
}

TEST_F(Hostile, RandomBytesAtEveryStageNeverStopTheServer) {
  std::mt19937 rng(20261222);
  auto random_bytes = [&](size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
  };
  for (int round = 0; round < 60; ++round) {
    RawClient raw(port());
    const int stage = round % 3;
    if (stage == 1) {
      ASSERT_TRUE(raw.Send(Packet(0x12, qts_test::PreloginPayload())));
      ASSERT_TRUE(raw.ReadMessage());
    }
    if (stage == 2) {
      ASSERT_TRUE(raw.Login());
    }
    const size_t n = 1 + rng() % 3000;
    if (round % 2 == 0) {
      raw.Send(random_bytes(n));  // bare noise
    } else {
      // Noise inside a well-framed packet of a request type.
      const uint8_t types[] = {0x01, 0x03, 0x10, 0x0E, 0x07};
      raw.Send(Packet(types[rng() % 5], random_bytes(std::min<size_t>(n, 4000))));
    }
    raw.ReadMessage(300);  // an answer or a close; either is fine
  }
  ExpectNormalClientWorks();
}

TEST_F(Hostile, MalformedRpcIsAnsweredAndTheConnectionGoesOn) {
  RawClient raw(port());
  ASSERT_TRUE(raw.Login());
  // sp_executesql by id with a parameter whose NTEXT length runs past the request.
  std::string rpc("\xFF\xFF\x0A\x00\x00\x00", 6);
  rpc += std::string("\x00\x00\x63\xFF\xFF\xFF\x7F\x09\x04\xD0\x00\x34\x00\x10\x00\x00", 16);
  rpc += "ab";
  ASSERT_TRUE(raw.Send(Packet(0x03, rpc)));
  auto reply = raw.ReadMessage();
  ASSERT_TRUE(reply);
  const auto summary = qts_test::Summarize(*reply);
  EXPECT_EQ(summary.errors, std::vector<int32_t>{8009});
  ASSERT_FALSE(summary.done_status.empty());
  EXPECT_TRUE(summary.done_status.back() & 0x02);
  auto after = raw.Batch("SELECT @@servername");
  EXPECT_TRUE(after);
  ExpectNormalClientWorks();
}

TEST_F(Hostile, ClientsThatVanishMidRequestLeaveNoSessionBehind) {
  for (int i = 0; i < 20; ++i) {
    RawClient raw(port());
    ASSERT_TRUE(raw.Login());
    // Half of a two-packet batch, then gone.
    ASSERT_TRUE(raw.Send(Packet(0x01, qts_test::Ucs2("SELECT @@server"), /*last=*/false)));
  }
  ExpectNormalClientWorks();
  // Every vanished client's session is gone once the server noticed.
  for (int i = 0; i < 100 && server_->ClientSessionCount() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(server_->ClientSessionCount(), 0);
}

TEST_F(Hostile, ARequestPipelinedInTinyPacketsIsReadWithoutStalling) {
  // While the first statement waits, the server reads ahead what the client already sent: a
  // second batch cut into packets of one payload byte. Dropping each packet from the front of
  // what was read ahead moved all the rest every time: nearly a minute for these 9 MB.
  quorvel_testserver::Fault delay;
  delay.pattern = "SELECT";
  delay.action = quorvel_testserver::FaultAction::kDelay;
  delay.delay_ms = 300;
  server_->InjectFault(delay);
  RawClient raw(port());
  ASSERT_TRUE(raw.Login());
  const std::string second = qts_test::Ucs2("SELECT @@servername --" + std::string(500000, 'x'));
  std::string pipelined = Packet(0x01, qts_test::Ucs2("SELECT 1"));
  for (size_t i = 0; i < second.size(); ++i) {
    pipelined += Packet(0x01, second.substr(i, 1), /*last=*/i + 1 == second.size());
  }
  ASSERT_TRUE(raw.Send(pipelined));
  ASSERT_TRUE(raw.ReadMessage());
  const auto reply = raw.ReadMessage(20000);
  ASSERT_TRUE(reply) << "no answer to the pipelined batch";
  EXPECT_TRUE(qts_test::Summarize(*reply).errors.empty());
}

}  // namespace

namespace {

// Texts far past what a message token can hold still make whole tokens: a client reads the
// error and goes on, through the raw protocol and through FreeTDS alike.
TEST_F(Hostile, OversizedTextsStillMakeWellFormedMessages) {
  RawClient raw(port());
  ASSERT_TRUE(raw.Login());
  const struct {
    std::string sql;
    std::vector<int32_t> errors;
  } cases[] = {
      {"EXEC [" + std::string(33000, 'a') + "]", {103}},
      {"SELECT 1 '" + std::string(40000, 'x'), {105, 170}},
      {"SELECT 1 '" + std::string(40000, 'y') + "' 'z'", {170}},
  };
  for (const auto& c : cases) {
    const auto reply = raw.Batch(c.sql);
    ASSERT_TRUE(reply);
    const auto summary = qts_test::Summarize(*reply);
    EXPECT_TRUE(summary.well_formed);
    EXPECT_EQ(summary.errors, c.errors);
    Odbc db;
    ASSERT_TRUE(db.Connect(port()));
    EXPECT_EQ(db.Exec(c.sql), SQL_ERROR);
    EXPECT_TRUE(db.HasNative(c.errors[0])) << db.AllText().substr(0, 200);
    ASSERT_TRUE(SQL_SUCCEEDED(db.Exec("SELECT @@servername"))) << db.AllText();
  }
  ExpectNormalClientWorks();
}

}  // namespace
