// FreeTDS tsql (freetds-bin), a client nobody here wrote, against the in-process server.

#include <gtest/gtest.h>

#include <filesystem>

#include "quorvel_testserver/server.h"
#include "tds_test_support.h"

namespace {

using qts_test::Contains;

constexpr char kTsql[] = "/usr/bin/tsql";
constexpr char kSaPassword[] = "Sa-Pass'1";

class TsqlClient : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!qts_test::Executable(kTsql)) GTEST_SKIP() << "tsql (freetds-bin) is not installed";
    StartAs(quorvel_testserver::Generation::k2000);
  }

  // A fresh server over the same data, as the given generation.
  void StartAs(quorvel_testserver::Generation generation) {
    server_.reset();
    quorvel_testserver::ServerOptions options;
    options.generation = generation;
    options.port = 0;
    options.data_dir = data_.path();
    options.server_name = "TSQLTEST";
    options.sa_password = kSaPassword;
    server_ = std::make_unique<quorvel_testserver::Server>(options);
    std::string error;
    ASSERT_TRUE(server_->Start(&error)) << error;
  }

  // Runs each statement as its own batch; the TDS version is the one tsql asks for unless given.
  qts_test::ChildResult Tsql(const std::vector<std::string>& statements,
                             const std::string& user = "sa",
                             const std::string& password = kSaPassword,
                             const std::string& tds_version = "") {
    std::string script;
    for (const auto& s : statements) script += s + "\ngo\n";
    script += "exit\n";
    std::vector<std::string> argv = {"/usr/bin/env"};
    if (!tds_version.empty()) argv.push_back("TDSVER=" + tds_version);
    argv.insert(argv.end(), {kTsql, "-H", "127.0.0.1", "-p", std::to_string(server_->port()), "-U",
                             user, "-P", password});
    return qts_test::RunChild(argv, script, 60);
  }

  qts_test::TempDir data_;
  qts_test::TempDir scratch_;
  std::unique_ptr<quorvel_testserver::Server> server_;
};

TEST_F(TsqlClient, LogsInAsSaAndReadsTheServerNameWhateverVersionItAsksFor) {
  for (const std::string version : {"", "7.0", "7.1", "7.2", "7.4"}) {
    SCOPED_TRACE("TDS version " + (version.empty() ? std::string("default") : version));
    const auto r = Tsql({"SELECT @@servername"}, "sa", kSaPassword, version);
    EXPECT_TRUE(Contains(r.out, "TSQLTEST")) << r.out;
    EXPECT_TRUE(Contains(r.out, "(1 row affected)")) << r.out;
  }
}

// tsql at TDS 7.0 reads both generations; asking for 7.1 or later, it is turned away by SQL
// Server 7.0, which ends the connection at PRELOGIN.
TEST_F(TsqlClient, SignsInAtTds70ToEitherGenerationAndOnlyThereTo70) {
  for (const qts_test::GenerationCase& c : qts_test::kGenerationCases) {
    SCOPED_TRACE(quorvel_testserver::GenerationName(c.generation));
    StartAs(c.generation);
    const auto r = Tsql({"SELECT @@version", "sp_databases", "EXEC sp_who ", qts_test::kLoginQuery},
                        "sa", kSaPassword, "7.0");
    EXPECT_TRUE(Contains(r.out, c.version_start)) << r.out;
    for (const char* text : {"Northwind", "loginame", "BUILTIN\\Administrators"}) {
      EXPECT_TRUE(Contains(r.out, text)) << text << "\n" << r.out;
    }
    EXPECT_FALSE(Contains(r.out, "Msg ")) << r.out;
    for (const std::string version : {"7.1", "7.4"}) {
      const auto later = Tsql({"SELECT @@servername"}, "sa", kSaPassword, version);
      EXPECT_EQ(Contains(later.out, "TSQLTEST"), c.later_tds_signs_in) << later.out;
      if (!c.later_tds_signs_in) {
        EXPECT_TRUE(Contains(later.out, "Unexpected EOF from the server")) << later.out;
        EXPECT_TRUE(Contains(later.out, "Adaptive Server connection failed")) << later.out;
      }
    }
  }
}

TEST_F(TsqlClient, ListsDatabasesSessionsAndLogins) {
  const std::string login_query = qts_test::kLoginQuery;
  server_->AddSimulatedSession("WS-LAGER", std::string("pubs"));
  const auto r = Tsql({"sp_databases", "EXEC sp_who ", login_query}, "sa", kSaPassword, "7.1");
  for (const char* db :
       {"DATABASE_NAME", "master", "tempdb", "model", "msdb", "pubs", "Northwind"}) {
    EXPECT_TRUE(Contains(r.out, db)) << db << "\n" << r.out;
  }
  for (const char* col :
       {"spid", "ecid", "loginame", "hostname", "blk", "dbname", "cmd", "WS-LAGER"}) {
    EXPECT_TRUE(Contains(r.out, col)) << col << "\n" << r.out;
  }
  EXPECT_TRUE(Contains(r.out, "loginname")) << r.out;
  EXPECT_TRUE(Contains(r.out, "BUILTIN\\Administrators")) << r.out;
  EXPECT_FALSE(Contains(r.out, "Msg ")) << r.out;
}

TEST_F(TsqlClient, DetachesAttachesBacksUpAndRestores) {
  const auto pubs = server_->FindDatabase("pubs");
  ASSERT_TRUE(pubs);
  const std::string backup = scratch_.File("pubs.bak");
  auto r = Tsql({"sp_detach_db 'pubs'"});
  EXPECT_FALSE(Contains(r.out, "Msg ")) << r.out;
  EXPECT_FALSE(server_->FindDatabase("pubs"));
  EXPECT_TRUE(std::filesystem::exists(pubs->data_file));

  r = Tsql({"EXEC sp_attach_db @dbname = N'pubs', @filename1 = N'" + pubs->data_file +
            "', @filename2 = N'" + pubs->log_file + "'"});
  EXPECT_FALSE(Contains(r.out, "Msg ")) << r.out;
  EXPECT_TRUE(server_->FindDatabase("pubs"));

  r = Tsql({"BACKUP DATABASE [pubs] TO DISK = N'" + backup + "' WITH INIT"});
  EXPECT_TRUE(Contains(r.out, "BACKUP DATABASE successfully processed")) << r.out;
  EXPECT_TRUE(std::filesystem::exists(backup));

  r = Tsql({"RESTORE DATABASE [pubs] FROM DISK = N'" + backup + "' WITH REPLACE"});
  EXPECT_TRUE(Contains(r.out, "RESTORE DATABASE successfully processed")) << r.out;

  // The errors come with their numbers.
  r = Tsql({"sp_detach_db 'nosuchdb'", "BACKUP DATABASE [nosuchdb] TO DISK = N'" + backup + "'"});
  EXPECT_TRUE(Contains(r.out, "Msg 15010")) << r.out;
  EXPECT_TRUE(Contains(r.out, "Msg 911")) << r.out;
}

TEST_F(TsqlClient, NewLoginLogsInWithItsPasswordAndAWrongPasswordGets18456) {
  auto r = Tsql({"sp_addlogin 'kasse01', 'Geheim 7'"});
  EXPECT_TRUE(Contains(r.out, "New login created.")) << r.out;
  r = Tsql({"SELECT @@servername"}, "kasse01", "Geheim 7");
  EXPECT_TRUE(Contains(r.out, "TSQLTEST")) << r.out;

  for (const auto& [user, password] : {std::pair<std::string, std::string>{"sa", "wrong"},
                                       {"kasse01", "geheim 7"},
                                       {"nobody", ""}}) {
    r = Tsql({"SELECT @@servername"}, user, password);
    EXPECT_TRUE(Contains(r.out, "Msg 18456")) << r.out;
    EXPECT_TRUE(Contains(r.out, "Login failed for user '" + user + "'.")) << r.out;
    EXPECT_TRUE(Contains(r.out, "There was a problem connecting to the server")) << r.out;
    EXPECT_FALSE(Contains(r.out, "row affected")) << r.out;
  }
}

}  // namespace
