// Opening a connection to either server of the 7.0/2000 generation without being told which:
// TDS 7.1 first, TDS 7.0 once more when the server ended the connection before answering (SQL
// Server 7.0 does not know the PRELOGIN that opens a 7.1 login), never after a refused login.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <atomic>
#include <chrono>
#include <thread>

#include "shell/data_access.h"
#include "support/loopback_port.h"
#include "support/qstring_print.h"
#include "support/server_fixture.h"

namespace quorvel {
namespace {

using quorvel_testserver::Generation;
using testing::InProcessServer;

std::unique_ptr<Connection> NewConnection(const QString& data_source, const QString& password,
                                          int connection_timeout = 10) {
  auto connection = std::make_unique<Connection>();
  connection->SetCommandTimeout(30);
  connection->SetConnectionTimeout(connection_timeout);
  connection->SetConnectionString(
      testing::OleDbConnectionString(data_source, QStringLiteral("sa"), password));
  connection->SetCursorLocation(CursorLocation::kClient);
  return connection;
}

QString FirstValue(Connection& connection, const QString& query) {
  Result<std::unique_ptr<Recordset>> result = connection.Execute(query);
  if (!result.ok()) return QStringLiteral("error ") + result.error().description;
  if ((*result)->Eof()) return QStringLiteral("no row");
  return (*result)->Field(0).value().toString();
}

// A loopback listener that takes every connection, reads what comes first and hangs up without
// a word (after `delay_ms`), as a server that knows no PRELOGIN does; it counts the connections.
class HangingUpPort {
 public:
  explicit HangingUpPort(int delay_ms = 0) {
    thread_ = std::thread([this, delay_ms] {
      while (!stop_) {
        pollfd p{port_.fd(), POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        const int client = accept(port_.fd(), nullptr, nullptr);
        if (client < 0) continue;
        ++accepted_;
        char buffer[4096];
        pollfd c{client, POLLIN, 0};
        if (poll(&c, 1, 2000) > 0) (void)!recv(client, buffer, sizeof buffer, 0);
        if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        close(client);
      }
    });
  }
  ~HangingUpPort() {
    stop_ = true;
    thread_.join();
  }
  QString DataSource() const { return port_.DataSource(); }
  int accepted() const { return accepted_.load(); }

 private:
  testing::LoopbackPort port_{true};
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

struct GenerationCase {
  Generation generation;
  const char* version_start;
  int connections;  // what one successful open costs the server
};

const GenerationCase kCases[] = {
    {Generation::k2000, "Microsoft SQL Server  2000 - 8.00.2039", 1},
    // The 7.1 attempt ends at PRELOGIN; the 7.0 one logs in.
    {Generation::k70, "Microsoft SQL Server  7.00 - 7.00.1063", 2},
};

TEST(ConnectionGenerationsTest, SignsInToEitherGenerationWithoutBeingTold) {
  for (const GenerationCase& c : kCases) {
    SCOPED_TRACE(quorvel_testserver::GenerationName(c.generation));
    InProcessServer server({}, c.generation);
    auto connection = NewConnection(server.DataSource(), server.SaPassword());
    const Status status = connection->Open();
    ASSERT_TRUE(status.ok()) << status.error().number << " "
                             << status.error().description.toStdString();
    EXPECT_EQ(server->ConnectionsAccepted(), c.connections);
    EXPECT_TRUE(FirstValue(*connection, "SELECT @@version").startsWith(c.version_start))
        << FirstValue(*connection, "SELECT @@version").toStdString();
    // Text columns in both formats: the server name, a database list, a login's name.
    EXPECT_EQ(FirstValue(*connection, "SELECT @@servername"), QStringLiteral("QUORVELTEST"));
    EXPECT_EQ(FirstValue(*connection, "sp_databases"), QStringLiteral("master"));
    EXPECT_EQ(FirstValue(*connection, "SELECT name FROM master.dbo.sysxlogins WHERE name = 'sa'"),
              QStringLiteral("sa"));
    EXPECT_EQ(server->ConnectionsAccepted(), c.connections) << "nothing opens again after it";
  }
}

TEST(ConnectionGenerationsTest, ARefusedLoginIsFinal) {
  for (const GenerationCase& c : kCases) {
    SCOPED_TRACE(quorvel_testserver::GenerationName(c.generation));
    quorvel_testserver::ServerOptions options;
    options.sa_password = "right";
    InProcessServer server(options, c.generation);
    auto connection = NewConnection(server.DataSource(), QStringLiteral("wrong"));
    const Status status = connection->Open();
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().number, 18456) << status.error().description.toStdString();
    EXPECT_TRUE(status.error().description.contains(QStringLiteral("Login failed for user 'sa'.")))
        << status.error().description.toStdString();
    // 2000 refused the 7.1 login; 7.0 ended the 7.1 attempt and refused the 7.0 login.
    EXPECT_EQ(server->ConnectionsAccepted(), c.connections);
    EXPECT_FALSE(connection->IsOpen());
  }
}

// A server that hangs up is tried once more with 7.0, in what is left of the time-out: not at
// all when nothing is left, and never a third time.
TEST(ConnectionGenerationsTest, AServerThatHangsUpIsTriedOnceMoreWithinTheTimeOut) {
  const struct {
    int hang_up_after_ms;
    int connection_timeout;
    int attempts;
  } cases[] = {
      {0, 10, 2},
      {0, 0, 2},  // no limit
      {1500, 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.hang_up_after_ms << " ms, time-out " << c.connection_timeout << " s");
    HangingUpPort port(c.hang_up_after_ms);
    auto connection = NewConnection(port.DataSource(), QStringLiteral("pw"), c.connection_timeout);
    QElapsedTimer timer;
    timer.start();
    const Status status = connection->Open();
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(port.accepted(), c.attempts);
    if (c.connection_timeout > 0) {
      EXPECT_LT(timer.elapsed(), c.connection_timeout * 1000 + 1000);
    }
    // The driver's own words, as for any server that cannot be reached.
    EXPECT_TRUE(
        status.error().description.contains(QStringLiteral("Unable to connect to data source")))
        << status.error().description.toStdString();
    EXPECT_FALSE(connection->IsOpen());
  }
}

}  // namespace
}  // namespace quorvel
