// Failed opens on loopback through the real driver manager and driver: the box keeps its form
// ("Error: ", the number, CR LF, the description) and says which server was tried and what to
// do next.

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QRandomGenerator>

#include "shell/app_settings.h"
#include "shell/server_connection.h"
#include "support/loopback_port.h"
#include "support/qstring_print.h"
#include "support/recorder_ui_services.h"
#include "support/server_fixture.h"

namespace quorvel {
namespace {

using testing::InProcessServer;

class OpenFailureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ResetProgramState();
    ui_ = &testing::InstallRecorder();
  }
  void TearDown() override { testing::ResetProgramState(); }

  // The text of the one box a failed open showed.
  QString FailedOpen(const QString& server_name) {
    AppSettings().ServerName = server_name;
    AppSettings().AdminLogin = "sa";
    AppSettings().AdminPassword = "";
    EXPECT_FALSE(OpenConnection());
    EXPECT_EQ(ui_->messages.size(), 1);
    if (ui_->messages.isEmpty()) return QString();
    EXPECT_EQ(ui_->messages[0].icon, MessageIcon::kStop);
    return ui_->messages[0].text;
  }

  testing::RecorderUiServices* ui_ = nullptr;
};

TEST_F(OpenFailureTest, NothingListeningNamesTheHostAndPortAndTheirReachability) {
  const testing::LoopbackPort closed(false);
  const QString port = QString::number(closed.port());
  const QString text = FailedOpen(closed.DataSource());
  EXPECT_EQ(
      text,
      "Error: 20009\r\nUnable to connect: Adaptive Server is unavailable or does not exist\r\n"
      "Server tried: 127.0.0.1, port " +
          port + ".\r\nCheck that the server runs on 127.0.0.1 and that its TCP port " + port +
          " can be reached from here.");
}

// A name with a blank in it is no host name: the driver fails on it here, without asking a name
// server elsewhere, as it does for any name that does not resolve.
TEST_F(OpenFailureTest, AnUnknownHostKeepsTheDriversWordsAndSaysToCheckTheName) {
  EXPECT_EQ(FailedOpen("no such host"),
            "Error: 20013\r\nUnknown host machine name.\r\nUnable to connect to data source\r\n"
            "Server tried: no such host, port 1433.\r\nCheck the server name: this machine cannot "
            "find no such host.");
}

TEST_F(OpenFailureTest, APortWrittenWithAColonSaysToWriteItWithAComma) {
  InProcessServer server;
  const QString port = QString::number(server.port());
  const QString text = FailedOpen("127.0.0.1:" + port);
  EXPECT_TRUE(text.startsWith("Error: 20013\r\nUnknown host machine name.\r\n"))
      << text.toStdString();
  EXPECT_TRUE(text.endsWith("\r\nWrite the port after a comma: 127.0.0.1," + port + "."))
      << text.toStdString();
  // Written so, it signs in.
  ui_->Clear();
  AppSettings().ServerName = "127.0.0.1," + port;
  EXPECT_TRUE(OpenConnection());
  EXPECT_TRUE(ui_->messages.isEmpty());
}

// A named instance without a port is looked up through the browser service on UDP port 1434;
// at a loopback address where nothing answers it, the driver gives up after its retries.
TEST_F(OpenFailureTest, ASilentBrowserServiceSaysToCheckItOrGiveThePort) {
  const QString host = QStringLiteral("127.%1.%2.%3")
                           .arg(QRandomGenerator::global()->bounded(1, 255))
                           .arg(QRandomGenerator::global()->bounded(1, 255))
                           .arg(QRandomGenerator::global()->bounded(1, 255));
  QElapsedTimer timer;
  timer.start();
  const QString text = FailedOpen(host + "\\NOSUCH");
  EXPECT_LT(timer.elapsed(), (45 + 4) * 1000);
  EXPECT_TRUE(text.contains("\r\nServer tried: " + host +
                            ", instance NOSUCH, its port asked of the server's browser service "
                            "(UDP port 1434).\r\n"))
      << text.toStdString();
  EXPECT_TRUE(text.endsWith("or give the instance's port: " + host + "\\NOSUCH,port."))
      << text.toStdString();
}

}  // namespace
}  // namespace quorvel
