#include <gtest/gtest.h>

#include <QString>

#include "shell/app_settings.h"
#include "shell/connection_string.h"

namespace quorvel {
namespace {

AppSettingsRecord Settings(const QString& login, const QString& password, const QString& server) {
  AppSettingsRecord settings;
  settings.AdminLogin = login;
  settings.AdminPassword = password;
  settings.ServerName = server;
  return settings;
}

TEST(ConnectionStringTest, DefaultsReadEntryByEntry) {
  EXPECT_EQ(BuildConnectionString(Settings("sa", "", "(local)")),
            "Provider=SQLOLEDB.1;Password=;Persist Security Info=False;User ID=sa;"
            "Initial Catalog=master;Data Source=(local)");
}

TEST(ConnectionStringTest, QuotesOnlyValuesThatCouldEndOrAddAnEntry) {
  struct Case {
    QString value;
    QString written;
  };
  const QList<Case> cases = {
      {"", ""},
      {"secret", "secret"},
      {"a=b", "a=b"},
      {"in side", "in side"},
      {"tab\tend\t", "tab\tend\t"},
      {"pa;ss", "\"pa;ss\""},
      {"it's", "\"it's\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {" lead", "\" lead\""},
      {"trail ", "\"trail \""},
      {"\"", "\"\"\"\""},
      {"{x}", "{x}"},
      {"x;User ID=evil", "\"x;User ID=evil\""},
      {"=x", "\"=x\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.toStdString());
    EXPECT_EQ(QuoteConnectionValue(c.value), c.written);
  }
}

TEST(ConnectionStringTest, EveryValueSurvivesBuildAndParse) {
  const QStringList awkward = {"",
                               "plain",
                               " both ends ",
                               "a;b",
                               "'single'",
                               "\"double\"",
                               "mix;'\"}{=",
                               "==",
                               "x;User ID=evil;Data Source=elsewhere",
                               QString::fromUtf8("пароль ü"),
                               "tab\t",
                               "\";\""};
  for (const QString& value : awkward) {
    SCOPED_TRACE(value.toStdString());
    Result<ConnectionStringEntries> parsed =
        ParseConnectionString(BuildConnectionString(Settings(value, value, value)));
    ASSERT_TRUE(parsed.ok()) << parsed.error().description.toStdString();
    ASSERT_EQ(parsed->entries.size(), 6);
    EXPECT_EQ(parsed->Value("Password"), value);
    EXPECT_EQ(parsed->Value("user id"), value);
    EXPECT_EQ(parsed->Value("DATA SOURCE"), value);
    EXPECT_EQ(parsed->Value("Initial Catalog"), "master");
  }
}

TEST(ConnectionStringTest, ParsesOleDbSyntax) {
  Result<ConnectionStringEntries> parsed = ParseConnectionString(
      " Provider = SQLOLEDB.1 ;Password='it''s';User ID=\"a\"\"b\"  ;;Empty=;"
      "Spaced=  inner value  ;Key==With=Equals;Last=x");
  ASSERT_TRUE(parsed.ok()) << parsed.error().description.toStdString();
  EXPECT_EQ(parsed->Value("provider"), "SQLOLEDB.1");
  EXPECT_EQ(parsed->Value("Password"), "it's");
  EXPECT_EQ(parsed->Value("User ID"), "a\"b");
  EXPECT_TRUE(parsed->Value("Empty").isEmpty());
  EXPECT_FALSE(parsed->Value("Empty").isNull());
  EXPECT_TRUE(parsed->Value("Missing").isNull());
  EXPECT_EQ(parsed->Value("Spaced"), "inner value");
  EXPECT_EQ(parsed->Value("Key=With"), "Equals");
  EXPECT_EQ(parsed->Value("Last"), "x");
  EXPECT_EQ(parsed->entries.first().first, "Provider");
}

TEST(ConnectionStringTest, FirstOfTwoEqualKeysIsTheValue) {
  Result<ConnectionStringEntries> parsed = ParseConnectionString("User ID=first;user id=second");
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->Value("User ID"), "first");
}

TEST(ConnectionStringTest, MalformedStringsAreRefused) {
  for (const QString& text : {QString("Password=\"open"), QString("Password='x'y;User ID=sa"),
                              QString("NoEquals"), QString("=value"), QString("a=1;b")}) {
    SCOPED_TRACE(text.toStdString());
    Result<ConnectionStringEntries> parsed = ParseConnectionString(text);
    ASSERT_FALSE(parsed.ok());
    EXPECT_NE(parsed.error().number, 0);
    EXPECT_FALSE(parsed.error().description.isEmpty());
  }
}

TEST(ConnectionStringTest, MapsDataSourceOntoHostAndPort) {
  struct Case {
    QString data_source;
    QString host;
    int port;
    bool port_given;
    QString instance;
  };
  const QList<Case> cases = {
      {"(local)", "127.0.0.1", 1433, false, ""},
      {"(LOCAL)", "127.0.0.1", 1433, false, ""},
      {".", "127.0.0.1", 1433, false, ""},
      {"localhost", "127.0.0.1", 1433, false, ""},
      {"", "127.0.0.1", 1433, false, ""},
      {"db.example.org", "db.example.org", 1433, false, ""},
      {"10.1.2.3,1500", "10.1.2.3", 1500, true, ""},
      {" host , 2000 ", "host", 2000, true, ""},
      {"(local),41433", "127.0.0.1", 41433, true, ""},
      {"tcp:host,1444", "host", 1444, true, ""},
      {"TCP:.", "127.0.0.1", 1433, false, ""},
      {"host\\SQL2000", "host", 1433, false, "SQL2000"},
      {".\\inst,1600", "127.0.0.1", 1600, true, "inst"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data_source.toStdString());
    Result<ServerAddress> address = ParseDataSource(c.data_source);
    ASSERT_TRUE(address.ok()) << address.error().description.toStdString();
    EXPECT_EQ(address->host, c.host);
    EXPECT_EQ(address->port, c.port);
    EXPECT_EQ(address->port_given, c.port_given);
    EXPECT_EQ(address->instance, c.instance);
  }
}

TEST(ConnectionStringTest, RefusesWhatTcpCannotReach) {
  for (const QString& source :
       {QString("np:\\\\host\\pipe\\sql\\query"), QString("lpc:(local)"), QString("NP:host"),
        QString("host,"), QString("host,0"), QString("host,70000"), QString("host,14x")}) {
    SCOPED_TRACE(source.toStdString());
    Result<ServerAddress> address = ParseDataSource(source);
    ASSERT_FALSE(address.ok());
    EXPECT_NE(address.error().number, 0);
    EXPECT_FALSE(address.error().description.isEmpty());
  }
}

TEST(ConnectionStringTest, OdbcStringForTheFreeTdsDriver) {
  Result<QString> odbc =
      MapToOdbcConnectionString(BuildConnectionString(Settings("sa", "", "(local)")));
  ASSERT_TRUE(odbc.ok());
  EXPECT_EQ(*odbc,
            "DRIVER={FreeTDS};SERVER=127.0.0.1;PORT=1433;UID=sa;PWD={};DATABASE=master;"
            "TDS_Version=7.1;ClientCharset=UTF-8;Encryption=request");
  // The same string for a server of the 7.0 generation differs only in the version it asks for.
  Result<QString> for_70 = MapToOdbcConnectionString(
      BuildConnectionString(Settings("sa", "", "(local)")), TdsVersion::k70);
  ASSERT_TRUE(for_70.ok());
  EXPECT_EQ(*for_70, QString(*odbc).replace("TDS_Version=7.1", "TDS_Version=7.0"));

  Result<QString> with_port =
      MapToOdbcConnectionString(BuildConnectionString(Settings("admin", "pw", "tcp:db,1500")));
  ASSERT_TRUE(with_port.ok());
  EXPECT_TRUE(with_port->startsWith("DRIVER={FreeTDS};SERVER=db;PORT=1500;UID=admin;PWD={pw};"))
      << with_port->toStdString();

  // Without a port the instance name goes to FreeTDS, which asks the server for the port.
  Result<QString> instance =
      MapToOdbcConnectionString(BuildConnectionString(Settings("sa", "", "box\\SQL2000")));
  ASSERT_TRUE(instance.ok());
  EXPECT_TRUE(instance->startsWith("DRIVER={FreeTDS};SERVER=box\\SQL2000;UID=sa;"))
      << instance->toStdString();

  EXPECT_FALSE(MapToOdbcConnectionString(BuildConnectionString(Settings("sa", "", "np:x"))).ok());
  EXPECT_FALSE(MapToOdbcConnectionString("Password=\"unclosed").ok());
}

// Each value as it goes into the ODBC string: in a form that both readers of the string end
// where it ends, the driver manager also in its narrowed reading (each UTF-16 unit cut to its
// low byte: U+013B reads as ";", U+017D as "}", U+017B as "{", U+0100 ends its text). Braced or
// bare where one of them fits, else open ("{value" without "}") at the end of the string, else
// refused.
TEST(ConnectionStringTest, OdbcValuesAreWrittenSoBothParsersEndThemAlike) {
  enum Place { kMiddle, kAtEnd, kRefused };
  struct Case {
    QString value;
    Place place;
    QString uid;  // the UID attribute as written
    QString pwd;
  };
  const QList<Case> cases = {
      {"sa", kMiddle, "UID=sa", "PWD={sa}"},
      {"a;b", kMiddle, "UID={a;b}", "PWD={a;b}"},
      {" both ", kMiddle, "UID={ both }", "PWD={ both }"},
      {"p=q", kMiddle, "UID=p=q", "PWD={p=q}"},
      {"{x", kMiddle, "UID={{x}", "PWD={{x}"},
      {"x}", kMiddle, "UID=x}", "PWD=x}"},
      {"}}", kMiddle, "UID=}}", "PWD={}}}"},
      {"a{b}", kMiddle, "UID=a{b}", "PWD=a{b}"},
      {" x}DRIVER=/lib.so ", kMiddle, "UID= x}DRIVER=/lib.so ", "PWD= x}DRIVER=/lib.so "},
      {"{x}", kAtEnd, "UID={{x}", "PWD={{x}"},
      {" ;'\"} ", kAtEnd, "UID={ ;'\"} ", "PWD={ ;'\"} "},
      {"x};DRIVER=/lib.so;", kRefused, "", ""},
      {"x} ;DRIVER=/lib.so;a", kRefused, "", ""},
      {QString("a") + QChar(0) + "b", kRefused, "", ""},
      {QString("a") + QChar(0xD83D) + "b", kRefused, "", ""},
      // Letters the driver manager narrows to ";", "}", "{" or NUL, and emoji, whose UTF-16
      // units narrow to anything.
      {QStringLiteral("\u017Dluva"), kMiddle, QStringLiteral("UID=\u017Dluva"),
       QStringLiteral("PWD=\u017Dluva")},
      {QStringLiteral("\u017Baneta"), kMiddle, QStringLiteral("UID={\u017Baneta}"),
       QStringLiteral("PWD={\u017Baneta}")},
      {QStringLiteral("\u0100dam"), kMiddle, QStringLiteral("UID=\u0100dam"),
       QStringLiteral("PWD={\u0100dam}")},
      {QStringLiteral("\u4E00\u4E3B"), kMiddle, QStringLiteral("UID=\u4E00\u4E3B"),
       QStringLiteral("PWD={\u4E00\u4E3B}")},
      {QStringLiteral("\U0001F63Bx"), kMiddle, QStringLiteral("UID={\U0001F63Bx}"),
       QStringLiteral("PWD={\U0001F63Bx}")},
      {QStringLiteral("\U0001F47D"), kMiddle, QStringLiteral("UID=\U0001F47D"),
       QStringLiteral("PWD=\U0001F47D")},
      {QStringLiteral("x\u013BDRIVER=/lib.so"), kMiddle,
       QStringLiteral("UID={x\u013BDRIVER=/lib.so}"),
       QStringLiteral("PWD={x\u013BDRIVER=/lib.so}")},
      {QStringLiteral("x\u017DDRIVER=/lib.so"), kMiddle,
       QStringLiteral("UID=x\u017DDRIVER=/lib.so"), QStringLiteral("PWD=x\u017DDRIVER=/lib.so")},
      {QStringLiteral("a;\u017D"), kAtEnd, QStringLiteral("UID={a;\u017D"),
       QStringLiteral("PWD={a;\u017D")},
      {QStringLiteral("\u017D;DRIVER=/lib.so"), kRefused, "", ""},
      {QStringLiteral("x\u013B}b=c"), kRefused, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.toStdString());
    for (bool as_password : {false, true}) {
      const QString written = as_password ? c.pwd : c.uid;
      Result<QString> odbc = MapToOdbcConnectionString(BuildConnectionString(
          as_password ? Settings("sa", c.value, "(local)") : Settings(c.value, "", "(local)")));
      if (c.place == kRefused) {
        ASSERT_FALSE(odbc.ok()) << odbc->toStdString();
        EXPECT_EQ(odbc.error().number, -2147217805);
        EXPECT_TRUE(odbc.error().description.contains(as_password ? "password" : "login name"))
            << odbc.error().description.toStdString();
        EXPECT_FALSE(odbc.error().description.contains(c.value));
        continue;
      }
      ASSERT_TRUE(odbc.ok()) << odbc.error().description.toStdString();
      EXPECT_TRUE(odbc->startsWith("DRIVER={FreeTDS};"));
      if (c.place == kMiddle) {
        // Followed by ";": the driver keeps the closing brace of a braced value that ends the
        // string.
        EXPECT_TRUE(odbc->contains(";" + written + ";")) << odbc->toStdString();
        EXPECT_TRUE(odbc->endsWith(";Encryption=request"));
      } else {
        EXPECT_TRUE(odbc->endsWith(";Encryption=request;" + written)) << odbc->toStdString();
      }
    }
  }

  // Only one value can end the string: a second that needs the end is refused, naming both.
  Result<QString> both_at_end = MapToOdbcConnectionString(
      BuildConnectionString(Settings(QStringLiteral("{\u017D}"), "{x}", "(local)")));
  ASSERT_FALSE(both_at_end.ok());
  EXPECT_TRUE(both_at_end.error().description.startsWith("The password "))
      << both_at_end.error().description.toStdString();
  EXPECT_TRUE(both_at_end.error().description.contains("login name"));
  EXPECT_FALSE(both_at_end.error().description.contains("{x}"));

  // A server name cannot add attributes either, nor the database name that follows it.
  Result<QString> server = MapToOdbcConnectionString(
      BuildConnectionString(Settings("sa", "", "evil;UID=x;DATABASE=tempdb,1500")));
  ASSERT_TRUE(server.ok());
  EXPECT_TRUE(
      server->startsWith("DRIVER={FreeTDS};SERVER={evil;UID=x;DATABASE=tempdb};PORT=1500;UID=sa;"))
      << server->toStdString();
  EXPECT_TRUE(server->contains(";DATABASE=master;")) << server->toStdString();
  Result<QString> braced_server = MapToOdbcConnectionString(
      BuildConnectionString(Settings("sa", "", "x};DRIVER=/lib.so;,1500")));
  ASSERT_FALSE(braced_server.ok());
  EXPECT_TRUE(braced_server.error().description.contains("server name"));
}

TEST(ConnectionStringTest, RefusesValuesTheDriverWouldCutShort) {
  for (const QString& password : {QString("a};SERVER=evil"), QString("x}"), QString(QChar(0))}) {
    SCOPED_TRACE(password.toStdString());
    Result<QString> odbc = MapToOdbcConnectionString(
        BuildConnectionString(Settings("sa", "secret" + password, "(local)")));
    if (password == "x}") {
      // A brace without ";" is fine, even at the end of the value: it goes bare.
      ASSERT_TRUE(odbc.ok());
      EXPECT_TRUE(odbc->contains(";PWD=secretx};DATABASE=master;"));
      continue;
    }
    ASSERT_FALSE(odbc.ok());
    EXPECT_TRUE(odbc.error().description.contains("password"));
    EXPECT_FALSE(odbc.error().description.contains("secret"));
  }
  EXPECT_FALSE(
      MapToOdbcConnectionString(BuildConnectionString(Settings("sa};x", "", "(local)"))).ok());
}

TEST(ConnectionStringTest, WithoutPasswordDropsOnlyThePassword) {
  const QString full = BuildConnectionString(Settings("sa", "top;secret", "host,1500"));
  const QString shown = WithoutPassword(full);
  EXPECT_EQ(shown,
            "Provider=SQLOLEDB.1;Persist Security Info=False;User ID=sa;Initial Catalog=master;"
            "Data Source=host,1500");
  EXPECT_FALSE(shown.contains("secret"));
  EXPECT_EQ(WithoutPassword("pwd=x;PASSWORD=y;User ID=sa"), "User ID=sa");
  // A string that cannot be read could hold the password anywhere.
  EXPECT_TRUE(WithoutPassword("Password=\"top;secret").isEmpty());
}

}  // namespace
}  // namespace quorvel
