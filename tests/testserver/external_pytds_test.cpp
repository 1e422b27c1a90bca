// python3-tds (pytds), a pure-Python client nobody here wrote, through plain batches and RPC.

#include <gtest/gtest.h>

#include <filesystem>

#include "quorvel_testserver/server.h"
#include "tds_test_support.h"

namespace {

using qts_test::Contains;

// Debian installs python3-tds for the system interpreter, which need not be first on PATH.
constexpr char kPython[] = "/usr/bin/python3";
constexpr char kSaPassword[] = "Sa-Pass'1";
const std::string kHebrew = "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D";            // shalom
const std::string kCyrillic = "\xD0\x91\xD0\xBE\xD1\x80\xD0\xB8\xD1\x81";  // Boris

std::string JsonString(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string JsonList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + JsonString(items[i]);
  return out + "]";
}

struct Op {
  std::string json;
  static Op Connect(const std::string& user, const std::string& password) {
    return {"{\"op\":\"connect\",\"user\":" + JsonString(user) +
            ",\"password\":" + JsonString(password) + "}"};
  }
  // Asking for TDS 7.0, as a client of SQL Server 7.0's time would.
  static Op Connect70(const std::string& user, const std::string& password) {
    Op op = Connect(user, password);
    op.json.insert(op.json.size() - 1, ",\"tds\":\"7.0\"");
    return op;
  }
  static Op Execute(const std::string& sql) {
    return {"{\"op\":\"execute\",\"sql\":" + JsonString(sql) + "}"};
  }
  static Op Execute(const std::string& sql, const std::vector<std::string>& params) {
    return {"{\"op\":\"execute\",\"sql\":" + JsonString(sql) + ",\"params\":" + JsonList(params) +
            "}"};
  }
  static Op Call(const std::string& name, const std::vector<std::string>& params = {}) {
    return {"{\"op\":\"callproc\",\"name\":" + JsonString(name) +
            ",\"params\":" + JsonList(params) + "}"};
  }
};

// The output of one op, from its "OP i" line to the next.
std::string Section(const std::string& out, size_t op) {
  const std::string start = "OP " + std::to_string(op) + "\n";
  const size_t at = out.find(start);
  if (at == std::string::npos) return {};
  const size_t end = out.find("OP " + std::to_string(op + 1) + "\n", at);
  return out.substr(at + start.size(), end == std::string::npos ? std::string::npos : end - at);
}

class PytdsClient : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!qts_test::Executable(kPython)) GTEST_SKIP() << kPython << " is not installed";
    const auto probe = qts_test::RunChild({kPython, "-c", "import pytds"}, "");
    if (probe.exit_code != 0) GTEST_SKIP() << "python3-tds is not installed for " << kPython;
    StartAs(quorvel_testserver::Generation::k2000);
  }

  // A fresh server over the same data, as the given generation.
  void StartAs(quorvel_testserver::Generation generation) {
    server_.reset();
    quorvel_testserver::ServerOptions options;
    options.generation = generation;
    options.port = 0;
    options.data_dir = data_.path();
    options.server_name = "PYTDSTEST";
    options.sa_password = kSaPassword;
    server_ = std::make_unique<quorvel_testserver::Server>(options);
    std::string error;
    ASSERT_TRUE(server_->Start(&error)) << error;
  }

  // Runs the ops, starting with a login as sa.
  std::string Run(std::vector<Op> ops, bool login_as_sa = true) {
    if (login_as_sa) ops.insert(ops.begin(), Op::Connect("sa", kSaPassword));
    std::string job = "{\"port\":" + std::to_string(server_->port()) + ",\"ops\":[";
    for (size_t i = 0; i < ops.size(); ++i) job += (i ? "," : "") + ops[i].json;
    job += "]}";
    // The driver script sits beside this file.
    const std::string script =
        (std::filesystem::path(__FILE__).parent_path() / "pytds_client.py").string();
    const auto r = qts_test::RunChild({kPython, script}, job, 120);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    return r.out;
  }

  qts_test::TempDir data_;
  qts_test::TempDir scratch_;
  std::unique_ptr<quorvel_testserver::Server> server_;
};

TEST_F(PytdsClient, ReadsTheServerDatabasesAndSessionsByBatchAndByRpc) {
  const std::string out =
      Run({Op::Execute("SELECT @@servername"), Op::Execute("sp_databases"),
           Op::Call("sp_databases"), Op::Execute("EXEC sp_who "), Op::Call("sp_who"),
           Op::Call("sp_who", {"sa"}), Op::Execute(qts_test::kLoginQuery)});
  EXPECT_TRUE(Contains(Section(out, 0), "CONNECTED")) << out;
  EXPECT_TRUE(Contains(Section(out, 1), "ROW [\"PYTDSTEST\"]")) << out;
  for (size_t op : {2, 3}) {
    EXPECT_TRUE(Contains(Section(out, op), "ROW [\"Northwind\",")) << out;
    EXPECT_TRUE(Contains(Section(out, op), "ROW [\"pubs\",")) << out;
    EXPECT_FALSE(Contains(Section(out, op), "ERR")) << out;
  }
  // The login list: loginname is the last of the seventeen columns.
  EXPECT_TRUE(Contains(Section(out, 7), "\"sa\"]")) << out;
  EXPECT_TRUE(Contains(Section(out, 7), "\"BUILTIN\\\\Administrators\"]")) << out;
  for (size_t op : {4, 5, 6}) {
    // The client's own session, padded as SQL Server pads NCHAR columns.
    EXPECT_TRUE(Contains(Section(out, op), "\"sa\"")) << out;
    EXPECT_FALSE(Contains(Section(out, op), "ERR")) << out;
  }
}

TEST_F(PytdsClient, ParametersWithQuotesNonAsciiTextAndLongValuesArriveIntact) {
  const std::string quoted = "O'Brien \"the\" ;--";
  const std::string long_value(4000, 'x');
  const std::string long_mixed = std::string(3990, 'y') + kHebrew + "ab";  // 3996 characters
  server_->ClearStatementLog();
  const std::string out =
      Run({Op::Call("sp_addlogin", {kCyrillic, kHebrew + "'1"}),
           Op::Execute("EXEC sp_addlogin %s, %s", {quoted, kCyrillic + "'2"}),
           Op::Call("sp_who", {long_value}),
           Op::Execute("SELECT @@servername WHERE 1 = %s", {long_mixed}),
           Op::Connect(kCyrillic, kHebrew + "'1"), Op::Execute("SELECT @@servername"),
           Op::Connect(quoted, kCyrillic + "'2"), Op::Call("sp_databases")},
          /*login_as_sa=*/true);
  EXPECT_FALSE(Contains(Section(out, 1), "ERR")) << out;
  EXPECT_FALSE(Contains(Section(out, 2), "ERR")) << out;
  EXPECT_TRUE(server_->FindLogin(kCyrillic)) << out;
  EXPECT_TRUE(server_->FindLogin(quoted)) << out;
  EXPECT_TRUE(Contains(Section(out, 5), "CONNECTED")) << out;
  EXPECT_TRUE(Contains(Section(out, 6), "ROW [\"PYTDSTEST\"]")) << out;
  EXPECT_TRUE(Contains(Section(out, 7), "CONNECTED")) << out;
  EXPECT_TRUE(Contains(Section(out, 8), "ROW [\"master\",")) << out;

  // What the server decoded, character for character.
  bool saw_long = false, saw_mixed = false;
  for (const std::string& s : server_->StatementLog()) {
    saw_long = saw_long || Contains(s, long_value);
    saw_mixed = saw_mixed || Contains(s, long_mixed);
  }
  EXPECT_TRUE(saw_long);
  EXPECT_TRUE(saw_mixed);
}

TEST_F(PytdsClient, AdministersDatabasesAndIsRefusedWithTheRightNumbers) {
  const auto pubs = server_->FindDatabase("pubs");
  ASSERT_TRUE(pubs);
  const std::string backup = scratch_.File("pubs.bak");
  const std::string out = Run({
      Op::Call("sp_detach_db", {"pubs"}),                                            // 1
      Op::Call("sp_attach_db", {"pubs", pubs->data_file, pubs->log_file}),           // 2
      Op::Execute("BACKUP DATABASE [pubs] TO DISK = N'" + backup + "' WITH INIT"),   // 3
      Op::Execute("RESTORE DATABASE [pubs] FROM DISK = %s WITH REPLACE", {backup}),  // 4
      Op::Call("sp_attach_db", {"pubs", pubs->data_file, pubs->log_file}),           // 5
      Op::Call("sp_detach_db", {"nosuchdb"}),                                        // 6
      Op::Call("sp_nosuchproc"),                                                     // 7
      Op::Execute("SELECT * FROM nosuchtable"),                                      // 8
      Op::Connect("sa", "wrong"),                                                    // 9
  });
  EXPECT_FALSE(Contains(Section(out, 1), "ERR")) << out;
  EXPECT_FALSE(Contains(Section(out, 2), "ERR")) << out;
  EXPECT_TRUE(Contains(Section(out, 3), "MSG 3014 BACKUP DATABASE successfully processed")) << out;
  EXPECT_TRUE(std::filesystem::exists(backup));
  EXPECT_TRUE(Contains(Section(out, 4), "MSG 3014 RESTORE DATABASE successfully processed")) << out;
  EXPECT_TRUE(Contains(Section(out, 5), "ERR 1801 Database 'pubs' already exists.")) << out;
  EXPECT_TRUE(Contains(Section(out, 6), "ERR 15010 The database 'nosuchdb' does not exist."))
      << out;
  EXPECT_TRUE(
      Contains(Section(out, 7), "ERR 2812 Could not find stored procedure 'sp_nosuchproc'."))
      << out;
  EXPECT_TRUE(Contains(Section(out, 8), "ERR 208 Invalid object name 'nosuchtable'.")) << out;
  EXPECT_TRUE(Contains(Section(out, 9), "ERR 18456 Login failed for user 'sa'.")) << out;
}

// pytds at TDS 7.0 reads both generations: no collations in the metadata, the 7.0 sort order
// ENVCHANGEs, parameters without collations. At its own default (7.4, with PRELOGIN) SQL Server
// 7.0 ends the connection.
TEST_F(PytdsClient, SignsInAtTds70ToEitherGenerationAndReadsItsAnswers) {
  for (const qts_test::GenerationCase& c : qts_test::kGenerationCases) {
    SCOPED_TRACE(quorvel_testserver::GenerationName(c.generation));
    StartAs(c.generation);
    // A login of its own for each generation: both serve the same data.
    const std::string login = kCyrillic + quorvel_testserver::GenerationName(c.generation);
    const std::string out = Run(
        {
            Op::Connect70("sa", kSaPassword),                          // 0
            Op::Execute("SELECT @@version"),                           // 1
            Op::Execute("sp_databases"),                               // 2
            Op::Execute("EXEC sp_who "),                               // 3
            Op::Execute(qts_test::kLoginQuery),                        // 4
            Op::Execute("SELECT @@servername WHERE 1 = %s", {"1"}),    // 5
            Op::Call("sp_who", {"sa"}),                                // 6
            Op::Execute("EXEC sp_addlogin %s, %s", {login, kHebrew}),  // 7
            Op::Connect70(login, kHebrew),                             // 8
            Op::Connect("sa", kSaPassword),                            // 9
        },
        /*login_as_sa=*/false);
    EXPECT_TRUE(Contains(Section(out, 0), "CONNECTED")) << out;
    EXPECT_TRUE(Contains(Section(out, 1), std::string("ROW [\"") + c.version_start)) << out;
    EXPECT_TRUE(Contains(Section(out, 2), "ROW [\"pubs\",")) << out;
    EXPECT_TRUE(Contains(Section(out, 3), "\"sa\"")) << out;
    EXPECT_TRUE(Contains(Section(out, 4), "\"BUILTIN\\\\Administrators\"]")) << out;
    EXPECT_TRUE(Contains(Section(out, 5), "ROW [\"PYTDSTEST\"]")) << out;
    EXPECT_TRUE(Contains(Section(out, 6), "\"sa\"")) << out;
    for (size_t op = 1; op <= 8; ++op) EXPECT_FALSE(Contains(Section(out, op), "ERR")) << out;
    EXPECT_TRUE(server_->FindLogin(login)) << out;
    EXPECT_TRUE(Contains(Section(out, 8), "CONNECTED")) << out;
    EXPECT_EQ(Contains(Section(out, 9), "CONNECTED"), c.later_tds_signs_in) << out;
  }
}

}  // namespace
