// Login names, passwords and server names through the real driver manager (unixODBC) and the
// FreeTDS driver: each one logs in exactly as typed or is refused before anything is sent, and
// none of them can make the driver manager load a library of its choosing.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdlib>

#include "shell/app_settings.h"
#include "shell/connection_string.h"
#include "shell/data_access.h"
#include "shell/server_connection.h"
#include "shell/sql_text.h"
#include "support/loopback_port.h"
#include "support/qstring_print.h"
#include "support/recorder_ui_services.h"
#include "support/server_fixture.h"

namespace quorvel {
namespace {

using testing::InProcessServer;

constexpr int32_t kRefusedUpFront = -2147217805;

// A listening loopback port that counts who connected: a value refused up front reaches it
// never.
class CountingPort {
 public:
  CountingPort() { fcntl(port_.fd(), F_SETFL, O_NONBLOCK); }
  QString DataSource() const { return port_.DataSource(); }
  // Connections accepted since the last call (each closed at once).
  int TakeConnections() {
    int count = 0;
    for (int client; (client = accept(port_.fd(), nullptr, nullptr)) >= 0; ++count) close(client);
    return count;
  }

 private:
  testing::LoopbackPort port_{true};
};

Status Open(const QString& data_source, const QString& login, const QString& password) {
  Connection connection;
  connection.SetCommandTimeout(30);
  connection.SetConnectionTimeout(5);
  connection.SetConnectionString(testing::OleDbConnectionString(data_source, login, password));
  return connection.Open();
}

// Values that could end, add or override an attribute in one reading of the string or the
// other, or that a careless layer would trim or re-encode.
struct Value {
  QString text;
  bool sendable;  // false: refused before anything is sent
};
const QList<Value>& Values() {
  static const QList<Value> values = {
      {"x}DRIVER=/no/such/lib.so", true},
      {"a;b", true},
      {"{x}", false},
      {"}}", true},
      {"p=q", true},
      {" lead", true},
      {"trail ", true},
      {"  both  ", true},
      {"it's", true},
      {"\"quoted\"", true},
      {"'single'", true},
      {QString::fromUtf8("p\u00e4ss \u043f\u0430\u0440\u043e\u043b\u044c \u20ac"), true},
      {"fifteen-or-more-characters-long", true},
      {"a{b}", true},
      {"{open", true},
      {"close}", true},
      {"x} ;DRIVER=/no/such/lib.so;a", false},
      {"x};DRIVER={/no/such/lib.so};", false},
      {" ;'\"} ", false},
  };
  return values;
}

void ExpectRefusedUpFront(const Status& status, const char* field, const QString& value) {
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().number, kRefusedUpFront) << status.error().description.toStdString();
  EXPECT_TRUE(status.error().description.contains(QLatin1String(field)))
      << status.error().description.toStdString();
  EXPECT_FALSE(status.error().description.contains(value))
      << status.error().description.toStdString();
}

TEST(ConnectionValuesTest, PasswordsLogInExactlyAsTypedOrAreRefusedUpFront) {
  CountingPort listener;
  for (const Value& value : Values()) {
    SCOPED_TRACE(value.text.toStdString());
    if (!value.sendable) {
      ExpectRefusedUpFront(Open(listener.DataSource(), "sa", value.text), "password", value.text);
      EXPECT_EQ(listener.TakeConnections(), 0);
      continue;
    }
    quorvel_testserver::ServerOptions options;
    options.sa_password = value.text.toStdString();
    InProcessServer server(options);
    const Status status = Open(server.DataSource(), "sa", value.text);
    EXPECT_TRUE(status.ok()) << status.error().description.toStdString();
    // The server compares the whole password: one that arrived changed would not log in, and
    // neither does the value with a blank more or less.
    EXPECT_FALSE(Open(server.DataSource(), "sa", value.text + " ").ok());
  }
}

TEST(ConnectionValuesTest, LoginNamesLogInExactlyAsTypedOrAreRefusedUpFront) {
  InProcessServer server;
  CountingPort listener;
  Connection admin;
  admin.SetConnectionString(testing::OleDbConnectionString(server.DataSource(), "sa", ""));
  ASSERT_TRUE(admin.Open().ok());
  for (const Value& value : Values()) {
    SCOPED_TRACE(value.text.toStdString());
    if (!value.sendable) {
      ExpectRefusedUpFront(Open(listener.DataSource(), value.text, "pw"), "login name", value.text);
      EXPECT_EQ(listener.TakeConnections(), 0);
      continue;
    }
    Result<std::unique_ptr<Recordset>> added = admin.Execute(
        "EXEC sp_addlogin " + UnicodeLiteral(value.text) + ", " + UnicodeLiteral("pw"));
    ASSERT_TRUE(added.ok()) << added.error().description.toStdString();
    const Status status = Open(server.DataSource(), value.text, "pw");
    EXPECT_TRUE(status.ok()) << status.error().description.toStdString();
  }
}

// A blank inside keeps each name from being a host name anyone could look up: the driver fails
// on it here, on this machine, without asking a name server.
TEST(ConnectionValuesTest, ServerNamesReachTheDriverOrAreRefusedUpFront) {
  for (const Value& value : Values()) {
    SCOPED_TRACE(value.text.toStdString());
    const Status status = Open(value.text + " x", "sa", "");
    ASSERT_FALSE(status.ok());
    if (!value.sendable) {
      ExpectRefusedUpFront(status, "server name", value.text);
    } else {
      EXPECT_NE(status.error().number, kRefusedUpFront) << status.error().description.toStdString();
    }
  }
}

// Passes when no eight characters of the secret in a row (all of it, when shorter) appear in
// the text.
::testing::AssertionResult ShowsNoPartOf(const QString& text, const QString& secret) {
  const QString trimmed = secret.trimmed();
  const qsizetype piece = std::min<qsizetype>(8, trimmed.size());
  for (qsizetype at = 0; piece > 0 && at + piece <= trimmed.size(); ++at) {
    if (text.contains(trimmed.mid(at, piece))) {
      return ::testing::AssertionFailure()
             << "shows \"" << trimmed.mid(at, piece).toStdString() << "\": " << text.toStdString();
    }
  }
  return ::testing::AssertionSuccess();
}

// The password is no part of any box, whatever the failure: a refused login, a value refused
// up front, a server that is not there.
TEST(ConnectionValuesTest, ThePasswordNeverAppearsInAnErrorBox) {
  testing::ResetProgramState();
  testing::RecorderUiServices& ui = testing::InstallRecorder();
  quorvel_testserver::ServerOptions options;
  options.sa_password = "the-right-one";
  InProcessServer server(options);
  testing::LoopbackPort closed(false);
  for (const QString& data_source : {server.DataSource(), closed.DataSource()}) {
    for (const Value& value : Values()) {
      SCOPED_TRACE(value.text.toStdString());
      ui.Clear();
      AppSettings().ServerName = data_source;
      AppSettings().AdminLogin = "sa";
      AppSettings().AdminPassword = value.text;
      EXPECT_FALSE(OpenConnection());
      ASSERT_EQ(ui.messages.size(), 1);
      EXPECT_TRUE(ShowsNoPartOf(ui.messages[0].text, value.text));
    }
  }
  testing::ResetProgramState();
}

// A library named in a value is never loaded, in any of the three fields and in any form that
// could end a braced or bare value early in one reading of the string.
TEST(ConnectionValuesTest, ALibraryNamedInAValueIsNeverLoaded) {
  const char* library_env = std::getenv("QUORVEL_MARKER_LIBRARY");
  ASSERT_NE(library_env, nullptr);
  const QString library = QString::fromLocal8Bit(library_env);
  ASSERT_TRUE(QFileInfo::exists(library)) << library.toStdString();
  QTemporaryDir scratch;
  const QString marker = scratch.filePath("loaded");
  setenv("QUORVEL_MARKER_FILE", marker.toLocal8Bit().constData(), 1);

  const QStringList payloads = {
      "x}DRIVER=" + library,
      "x}DRIVER=" + library + ";",
      "x};DRIVER=" + library + ";",
      "x} ;DRIVER=" + library + ";a",
      "x}}DRIVER=" + library + "}",
      "x}};DRIVER=" + library + ";}",
      "{x};DRIVER={" + library + "};",
      "}DRIVER=" + library,
      "x;DRIVER=" + library,
      "x;DRIVER={" + library + "}",
      "x};DSN=nothing;DRIVER=" + library,
  };
  InProcessServer server;
  for (const QString& payload : payloads) {
    SCOPED_TRACE(payload.toStdString());
    (void)Open(server.DataSource(), "sa", payload);
    EXPECT_FALSE(QFileInfo::exists(marker)) << "loaded through the password";
    (void)Open(server.DataSource(), payload, "");
    EXPECT_FALSE(QFileInfo::exists(marker)) << "loaded through the login name";
    (void)Open(payload, "sa", "");
    (void)Open(payload + "," + QString::number(server.port()), "sa", "");
    EXPECT_FALSE(QFileInfo::exists(marker)) << "loaded through the server name";
    QFile::remove(marker);
  }
  unsetenv("QUORVEL_MARKER_FILE");
}

}  // namespace
}  // namespace quorvel
