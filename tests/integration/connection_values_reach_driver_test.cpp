// Login names, passwords and server names through the real driver manager (unixODBC) and the
// FreeTDS driver: each one logs in exactly as typed or is refused before anything is sent, and
// none of them can make the driver manager load a library of its choosing.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <langinfo.h>
#include <sql.h>
#include <sqlext.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <cstring>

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

// The program runs in the locale of its environment (its application object sets it up so):
// these tests do the same, and are run in the C locale and in a UTF-8 one too (LC_ALL, see
// tests/CMakeLists.txt), where the driver manager could convert the string differently.
class EnvironmentLocale : public ::testing::Environment {
 public:
  void SetUp() override { std::setlocale(LC_ALL, ""); }
};
const ::testing::Environment* const environment_locale =
    ::testing::AddGlobalTestEnvironment(new EnvironmentLocale);

TEST(ConnectionValuesTest, RunsInTheLocaleItWasAskedFor) {
  const char* asked = std::getenv("LC_ALL");
  if (asked == nullptr || *asked == '\0') GTEST_SKIP() << "run in the environment's locale";
  // A locale that is not there would leave the C locale in place without a word.
  EXPECT_STREQ(std::setlocale(LC_ALL, nullptr), asked) << nl_langinfo(CODESET);
}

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
// other, or that a careless layer would trim or re-encode. The driver manager reads each UTF-16
// unit by its low byte: U+013B as ";", U+017D as "}", U+017B as "{", U+0100 and U+4E00 as the
// end of its text, and the halves of an emoji as anything ("=" and ";" for U+1F63B).
struct Value {
  QString text;
  bool sendable;  // false: refused before anything is sent
};
const QList<Value>& Values() {
  static const QList<Value> values = {
      {"x}DRIVER=/no/such/lib.so", true},
      {"a;b", true},
      {"{x}", true},  // only at the end of the string, open: "{{x}"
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
      {" ;'\"} ", true},  // at the end
      {QStringLiteral("\u017Dluva \u017Eena"), true},
      {QStringLiteral("\u017Baneta \u017B\u00F3\u0142w"), true},
      {QStringLiteral("\u0100dam \u0101"), true},
      {QStringLiteral("\u4E00\u4E3B\u4EBA"), true},
      {QStringLiteral("\u4E3B\u4EBA"), true},
      {QStringLiteral("\U0001F600 \U0001F63B \U0001F47D \U0001F47B"), true},
      {QStringLiteral("x\u013BDRIVER=/no/such/lib.so"), true},
      {QStringLiteral("x\u017DDRIVER=/no/such/lib.so"), true},
      {QStringLiteral("\u013B\u017D"), true},  // at the end
      {QStringLiteral("{\u017D}"), true},      // at the end
      {QStringLiteral("x\U0001F63BDRIVER=/no/such/lib.so"), true},
      {"x} ;DRIVER=/no/such/lib.so;a", false},
      {"x};DRIVER={/no/such/lib.so};", false},
      {QStringLiteral("x\u017D;DRIVER=/no/such/lib.so"), false},
      {QStringLiteral("\u013Bx\u017DDRIVER=/no/such/lib.so"), false},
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

// The marker library, its mark file set up; the mark is removed again when the test ends.
class MarkerLibrary {
 public:
  MarkerLibrary() {
    const char* library = std::getenv("QUORVEL_MARKER_LIBRARY");
    if (library != nullptr) path_ = QString::fromLocal8Bit(library);
    setenv("QUORVEL_MARKER_FILE", Mark().toLocal8Bit().constData(), 1);
  }
  ~MarkerLibrary() { unsetenv("QUORVEL_MARKER_FILE"); }
  const QString& path() const { return path_; }
  QString Mark() const { return scratch_.filePath("loaded"); }
  // True when the library was loaded since the last call.
  bool TakeLoaded() {
    const bool loaded = QFileInfo::exists(Mark());
    QFile::remove(Mark());
    return loaded;
  }

 private:
  QString path_;
  QTemporaryDir scratch_;
};

// SQLDriverConnectW by hand, as the program calls it; the driver's first message, if any.
QString DriverConnect(const QString& odbc) {
  SQLHENV environment = SQL_NULL_HENV;
  SQLHDBC connection = SQL_NULL_HDBC;
  SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &environment);
  SQLSetEnvAttr(environment, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  SQLAllocHandle(SQL_HANDLE_DBC, environment, &connection);
  std::u16string wide(reinterpret_cast<const char16_t*>(odbc.utf16()),
                      static_cast<size_t>(odbc.size()));
  const SQLRETURN ret = SQLDriverConnectW(
      connection, nullptr, reinterpret_cast<SQLWCHAR*>(wide.data()),
      static_cast<SQLSMALLINT>(wide.size()), nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
  QString message;
  SQLWCHAR state[6];
  SQLINTEGER native = 0;
  SQLWCHAR text[1024];
  SQLSMALLINT length = 0;
  if (SQL_SUCCEEDED(
          SQLGetDiagRecW(SQL_HANDLE_DBC, connection, 1, state, &native, text, 1024, &length))) {
    message = QString::fromUtf16(reinterpret_cast<const char16_t*>(text), length);
  }
  if (SQL_SUCCEEDED(ret)) SQLDisconnect(connection);
  SQLFreeHandle(SQL_HANDLE_DBC, connection);
  SQLFreeHandle(SQL_HANDLE_ENV, environment);
  return message;
}

// What the rule for writing values rests on, shown with the real driver manager and driver: the
// manager picks the library from the string narrowed unit by unit to the low byte (U+013B reads
// as ";"), in either locale; its reading ends at a narrowed NUL (U+0100); the last DRIVER counts;
// the driver gets the wide string as it came. Should a later driver manager convert properly,
// the first check fails here, and the rule still holds: it is built for that reading too.
TEST(ConnectionValuesTest, TheDriverManagerReadsTheStringNarrowedToLowBytes) {
  MarkerLibrary marker;
  ASSERT_TRUE(QFileInfo::exists(marker.path())) << marker.path().toStdString();
  InProcessServer server;
  const QString rest =
      QStringLiteral(";PORT=%1;PWD={};TDS_Version=%2;ClientCharset=UTF-8")
          .arg(server.port())
          .arg(server.generation() == quorvel_testserver::Generation::k70 ? QStringLiteral("7.0")
                                                                          : QStringLiteral("7.1"));

  (void)DriverConnect("DRIVER={FreeTDS};SERVER=127.0.0.1;DRIVER={" + marker.path() + "}" + rest);
  EXPECT_TRUE(marker.TakeLoaded()) << "the last DRIVER is not the one loaded";

  (void)DriverConnect(QStringLiteral("DRIVER={FreeTDS};SERVER=x\u013BDRIVER=") + marker.path() +
                      rest);
  EXPECT_TRUE(marker.TakeLoaded()) << "U+013B does not read as \";\" to the driver manager";

  const QString said =
      DriverConnect(QStringLiteral("DRIVER={FreeTDS};SERVER=127.0.0.1;UID=sa\u0100x;DRIVER={") +
                    marker.path() + "}" + rest);
  EXPECT_FALSE(marker.TakeLoaded()) << "the driver manager read past a narrowed NUL";
  EXPECT_TRUE(said.contains(QStringLiteral("'sa\u0100x'"))) << said.toStdString();
}

// A library named in a value is never loaded, in any of the three fields and in any form that
// could end a braced or bare value early in one reading of the string.
TEST(ConnectionValuesTest, ALibraryNamedInAValueIsNeverLoaded) {
  MarkerLibrary marker;
  const QString& library = marker.path();
  ASSERT_TRUE(QFileInfo::exists(library)) << library.toStdString();

  const QStringList ascii_payloads = {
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
  // Each also with letters that the driver manager narrows to the same separators, and with
  // emoji whose second UTF-16 unit narrows to them (after an "="), in the value and around it.
  const auto replaced = [](QString text, const QString& semicolon, const QString& open,
                           const QString& close) {
    return text.replace(';', semicolon).replace('{', open).replace('}', close);
  };
  QStringList payloads;
  for (const QString& payload : ascii_payloads) {
    payloads << payload
             << replaced(payload, QStringLiteral("\u013B"), QStringLiteral("\u017B"),
                         QStringLiteral("\u017D"))
             << replaced(payload, QStringLiteral("\u013B"), "{", "}")
             << replaced(payload, ";", QStringLiteral("\u017B"), QStringLiteral("\u017D"))
             << replaced(payload, QStringLiteral("\U0001F63B"), QStringLiteral("\U0001F47B"),
                         QStringLiteral("\U0001F47D"));
  }
  InProcessServer server;
  for (const QString& payload : payloads) {
    SCOPED_TRACE(payload.toStdString());
    (void)Open(server.DataSource(), "sa", payload);
    EXPECT_FALSE(marker.TakeLoaded()) << "loaded through the password";
    (void)Open(server.DataSource(), payload, "");
    EXPECT_FALSE(marker.TakeLoaded()) << "loaded through the login name";
    // The blank keeps the name from being one a name server could be asked for.
    (void)Open("a b" + payload, "sa", "");
    (void)Open("a b" + payload + "," + QString::number(server.port()), "sa", "");
    EXPECT_FALSE(marker.TakeLoaded()) << "loaded through the server name";
  }
}

}  // namespace
}  // namespace quorvel
