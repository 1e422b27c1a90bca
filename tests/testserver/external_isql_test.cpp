// unixODBC's isql over the FreeTDS driver, run as a child process with direct execution (-e).

#include <gtest/gtest.h>

#include "quorvel_testserver/server.h"
#include "tds_test_support.h"

namespace {

using qts_test::Contains;

constexpr char kIsql[] = "/usr/bin/isql";

TEST(IsqlClient, ListsAndReportsErrorsWithTheirTexts) {
  if (!qts_test::Executable(kIsql)) GTEST_SKIP() << "isql (unixodbc) is not installed";
  quorvel_testserver::ServerOptions options;
  options.port = 0;
  options.server_name = "ISQLTEST";
  options.sa_password = "Isql-Pw'1";
  quorvel_testserver::Server server(options);
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;
  server.AddSimulatedSession("WS-ISQL", std::nullopt);

  const auto r =
      qts_test::RunChild({kIsql, "-b", "-v", "-e", "-k", "-d|",
                          qts_test::Odbc::ConnectionString(server.port(), "sa", "Isql-Pw'1")},
                         "SELECT @@servername\nsp_databases\nEXEC sp_who \nsp_nosuch\n", 60);
  EXPECT_TRUE(Contains(r.out, "ISQLTEST\n")) << r.out;
  EXPECT_TRUE(Contains(r.out, "\nNorthwind|")) << r.out;
  EXPECT_TRUE(Contains(r.out, "|WS-ISQL ")) << r.out;  // hostname nchar(128), padded
  EXPECT_TRUE(Contains(r.out, "[FreeTDS][SQL Server]Could not find stored procedure 'sp_nosuch'."))
      << r.out;
}

}  // namespace
