#include <gtest/gtest.h>

#include <QString>

#include "shell/open_failure.h"
#include "support/loopback_port.h"
#include "support/qstring_print.h"

namespace quorvel {
namespace {

QString ConnectionTo(const QString& server) {
  return testing::OleDbConnectionString(server, "sa", "secret");
}

// The driver's words stay first; the server tried and the next step follow where the cause is
// known.
TEST(OpenFailureTest, NamesTheServerTriedAndTheNextStep) {
  const QString unknown = "Unknown host machine name.\r\nUnable to connect to data source";
  const QString unavailable = "Unable to connect: Adaptive Server is unavailable or does not exist";
  const struct {
    int32_t number;
    QString description;
    QString server;
    QString added;  // empty: unchanged
  } cases[] = {
      {20013, unknown, "dbhost,1500",
       "Server tried: dbhost, port 1500.\r\nCheck the server name: this machine cannot find "
       "dbhost."},
      {20013, unknown, "dbhost:1500",
       "Server tried: dbhost:1500, port 1433.\r\nWrite the port after a comma: dbhost,1500."},
      {20013, unknown, "tcp:10.0.0.7:1433",
       "Server tried: 10.0.0.7:1433, port 1433.\r\nWrite the port after a comma: 10.0.0.7,1433."},
      {20009, unavailable, "(local)",
       "Server tried: 127.0.0.1, port 1433.\r\nCheck that the server runs on 127.0.0.1 and that "
       "its TCP port 1433 can be reached from here."},
      {20009, unavailable, "box\\SQL2000",
       "Server tried: box, instance SQL2000, its port asked of the server's browser service (UDP "
       "port 1434).\r\nCheck that the browser service (SQL Server Browser) runs on box and that "
       "UDP port 1434 can be reached from here, or give the instance's port: box\\SQL2000,port."},
      {20009, unavailable, "box\\SQL2000,1600",
       "Server tried: box, port 1600.\r\nCheck that the server runs on box and that its TCP port "
       "1600 can be reached from here."},
      {-2147217871, "Timeout expired", "db,1433",
       "Server tried: db, port 1433.\r\nCheck that a SQL Server answers at db, port 1433."},
      {20017, "Unexpected EOF from the server", "db,1433", "Server tried: db, port 1433."},
      // A refusal by the server, or of the string itself, needs nothing more.
      {18456, "Login failed for user 'sa'.", "db,1433", ""},
      {-2147217805, "The password holds ...", "db,1433", ""},
      {-2147467259, "The server name \"np:x\" asks for the np: protocol", "np:x", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server.toStdString() + " " + std::to_string(c.number));
    const DataAccessError explained =
        ExplainOpenFailure(DataAccessError{c.number, c.description}, ConnectionTo(c.server));
    EXPECT_EQ(explained.number, c.number);
    EXPECT_EQ(explained.description,
              c.added.isEmpty() ? c.description : c.description + "\r\n" + c.added);
    EXPECT_FALSE(explained.description.contains("secret"));
  }
}

TEST(OpenFailureTest, ADriverThatIsNotInstalledSaysWhichPackageBringsIt) {
  const DataAccessError explained =
      ExplainOpenFailure(DataAccessError{-2147467259, "Can't open lib 'FreeTDS' : file not found"},
                         ConnectionTo("db,1433"));
  EXPECT_EQ(explained.number, -2147467259);
  EXPECT_EQ(explained.description,
            "Can't open lib 'FreeTDS' : file not found\r\nThe FreeTDS ODBC driver is not "
            "installed: install the package tdsodbc, which registers it as FreeTDS (expected at " +
                FreeTdsDriverLibrary() + ").");
  EXPECT_TRUE(FreeTdsDriverLibrary().endsWith("/libtdsodbc.so"));
}

}  // namespace
}  // namespace quorvel
