// unixODBC with the FreeTDS driver, the program's own data path: row counts, native error
// numbers and texts, and bound parameters.

#include <gtest/gtest.h>

#include <fstream>

#include "quorvel_testserver/server.h"
#include "tds_test_support.h"

namespace {

using qts_test::Contains;
using qts_test::Odbc;

constexpr char kSaPassword[] = "Sa-Pass'1";
const std::string kHebrew = "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D";
const std::string kCyrillic = "\xD0\x91\xD0\xBE\xD1\x80\xD0\xB8\xD1\x81";

class OdbcClient : public ::testing::Test {
 protected:
  void SetUp() override {
    quorvel_testserver::ServerOptions options;
    options.port = 0;
    options.data_dir = data_.path();
    options.server_name = "ODBCTEST";
    options.sa_password = kSaPassword;
    server_ = std::make_unique<quorvel_testserver::Server>(options);
    std::string error;
    ASSERT_TRUE(server_->Start(&error)) << error;
    ASSERT_TRUE(db_.Connect(server_->port(), "sa", kSaPassword)) << db_.AllText();
  }

  // Binds each text as SQL_C_CHAR (UTF-8) to an NVARCHAR parameter and runs the statement.
  SQLRETURN ExecWithParams(const std::string& sql, std::vector<std::string> values) {
    SQLHSTMT stmt = db_.stmt();
    SQLFreeStmt(stmt, SQL_CLOSE);
    SQLFreeStmt(stmt, SQL_RESET_PARAMS);
    std::vector<SQLLEN> lengths(values.size());
    for (size_t i = 0; i < values.size(); ++i) {
      lengths[i] = static_cast<SQLLEN>(values[i].size());
      SQLBindParameter(stmt, static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT, SQL_C_CHAR,
                       SQL_WVARCHAR, 4000, 0, values[i].data(),
                       static_cast<SQLLEN>(values[i].size()), &lengths[i]);
    }
    const SQLRETURN rc = SQLExecDirect(stmt, (SQLCHAR*)sql.c_str(), SQL_NTS);
    while (SQL_SUCCEEDED(SQLMoreResults(stmt))) {
    }
    SQLFreeStmt(stmt, SQL_RESET_PARAMS);
    return rc;
  }

  qts_test::TempDir data_;
  qts_test::TempDir scratch_;
  std::unique_ptr<quorvel_testserver::Server> server_;
  Odbc db_;
};

TEST_F(OdbcClient, SystemProceduresReportNoCountUnlessAFaultGivesOne) {
  ASSERT_TRUE(SQL_SUCCEEDED(db_.Exec("sp_databases"))) << db_.AllText();
  EXPECT_EQ(db_.row_count(), -1);
  EXPECT_GE(db_.rows().size(), 6u);

  const SQLRETURN rc = db_.Exec("sp_addlogin 'kasse01', 'pw'");
  EXPECT_EQ(rc, SQL_SUCCESS_WITH_INFO) << db_.AllText();
  EXPECT_EQ(db_.row_count(), -1);
  EXPECT_TRUE(db_.HasNative(15298)) << db_.AllText();

  // No message and no count: FreeTDS answers SQL_NO_DATA, still with no count.
  EXPECT_EQ(db_.Exec("sp_detach_db 'Northwind'"), SQL_NO_DATA) << db_.AllText();
  EXPECT_EQ(db_.row_count(), -1);

  quorvel_testserver::Fault count;
  count.pattern = "sp_detach_db";
  count.action = quorvel_testserver::FaultAction::kReportCount;
  count.row_count = 0;
  server_->InjectFault(count);
  // FreeTDS takes a procedure's count from a DONEINPROC before its RETURNSTATUS; the count in
  // DONEPROC and the batch's DONE it reads only later, in SQLMoreResults.
  db_.Exec("sp_detach_db 'pubs'");
  EXPECT_EQ(db_.row_count(), 0) << db_.AllText();
}

TEST_F(OdbcClient, ErrorsArriveWithTheirNativeNumbersAndTexts) {
  const auto master = server_->FindDatabase("master");
  ASSERT_TRUE(master);
  const std::string not_a_backup = scratch_.File("not-a-backup.bak");
  std::ofstream(not_a_backup) << "this is no backup";
  const std::string unwritable = "/nonexistent-qts-dir/p.bak";
  struct Case {
    std::string sql;
    std::vector<std::pair<int, std::string>> messages;  // in order, each text in full
  };
  const std::vector<Case> cases = {
      {"EXEC sp_nosuch", {{2812, "Could not find stored procedure 'sp_nosuch'."}}},
      {"SELECT * FROM nosuch", {{208, "Invalid object name 'nosuch'."}}},
      {"sp_attach_db 'master', '" + master->data_file + "', '" + master->log_file + "'",
       {{1801, "Database 'master' already exists."}}},
      {"sp_attach_db 'gone', '/nonexistent-qts-dir/g.mdf', '/nonexistent-qts-dir/g.ldf'",
       {{5105,
         "Device activation error. The physical file name '/nonexistent-qts-dir/g.mdf' may be "
         "incorrect."}}},
      {"sp_detach_db 'nosuch'",
       {{15010,
         "The database 'nosuch' does not exist. Use sp_helpdb to show available "
         "databases."}}},
      {"sp_addlogin 'sa', 'x'", {{15025, "The login 'sa' already exists."}}},
      {"sp_addsrvrolemember 'nobody', 'sysadmin'", {{15007, "The login 'nobody' does not exist."}}},
      {"sp_addsrvrolemember 'sa', 'norole'", {{15402, "'norole' is not a fixed server role."}}},
      {"BACKUP DATABASE [nosuch] TO DISK = N'" + scratch_.File("n.bak") + "'",
       {{911,
         "Could not locate entry in sysdatabases for database 'nosuch'. No entry found with "
         "that name. Make sure that the name is entered correctly."},
        {3013, "BACKUP DATABASE is terminating abnormally."}}},
      {"BACKUP DATABASE [pubs] TO DISK = N'" + unwritable + "'",
       {{3201, "Cannot open backup device '" + unwritable +
                   "'. Device error or device off line. See the SQL Server error log for more "
                   "details."},
        {3013, "BACKUP DATABASE is terminating abnormally."}}},
      {"RESTORE DATABASE [pubs] FROM DISK = N'" + not_a_backup + "' WITH REPLACE",
       {{3241, "The media family on device '" + not_a_backup +
                   "' is incorrectly formed. SQL Server cannot process this media family."},
        {3013, "RESTORE DATABASE is terminating abnormally."}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(db_.Exec(c.sql), SQL_ERROR) << db_.AllText();
    ASSERT_EQ(db_.diags().size(), c.messages.size()) << db_.AllText();
    for (size_t i = 0; i < c.messages.size(); ++i) {
      EXPECT_EQ(db_.diags()[i].native, c.messages[i].first) << db_.AllText();
      EXPECT_EQ(db_.diags()[i].text, "[FreeTDS][SQL Server]" + c.messages[i].second);
    }
  }
  EXPECT_FALSE(std::ifstream(unwritable).good());
  // A first word that is no keyword is a procedure call, as in SQL Server.
  EXPECT_EQ(db_.Exec("SELEKT 1"), SQL_ERROR);
  EXPECT_EQ(db_.FirstNative(), 2812) << db_.AllText();
  // Syntax errors name where they stopped; only the form is fixed here.
  EXPECT_EQ(db_.Exec("SELECT )"), SQL_ERROR);
  EXPECT_EQ(db_.FirstNative(), 170) << db_.AllText();
  EXPECT_TRUE(Contains(db_.AllText(), "Line 1: Incorrect syntax near")) << db_.AllText();
}

TEST_F(OdbcClient, BoundParametersReachTheServerAsSent) {
  // A statement with markers goes as sp_executesql, a call escape as an RPC by name.
  const std::string quoted = "O'Brien";
  EXPECT_TRUE(SQL_SUCCEEDED(ExecWithParams("EXEC sp_addlogin ?, ?", {quoted, kHebrew + "'1"})));
  EXPECT_TRUE(SQL_SUCCEEDED(ExecWithParams("{call sp_addlogin(?, ?)}", {kCyrillic, "x'y"})));
  EXPECT_TRUE(SQL_SUCCEEDED(ExecWithParams("{call sp_addlogin(?, ?)}", {"kasse'02", "x'y"})));
  ASSERT_TRUE(server_->FindLogin(quoted));
  ASSERT_TRUE(server_->FindLogin(kCyrillic));
  EXPECT_TRUE(server_->CheckPassword(quoted, kHebrew + "'1"));
  EXPECT_TRUE(server_->CheckPassword(kCyrillic, "x'y"));

  Odbc as_new;
  EXPECT_TRUE(as_new.Connect(server_->port(), kCyrillic, "x'y")) << as_new.AllText();
  Odbc as_quoted;
  EXPECT_TRUE(as_quoted.Connect(server_->port(), quoted, kHebrew + "'1")) << as_quoted.AllText();
  Odbc refused;
  EXPECT_FALSE(refused.Connect(server_->port(), "kasse'02", "x'Y"));
  EXPECT_TRUE(refused.HasNative(18456)) << refused.AllText();
}

}  // namespace
