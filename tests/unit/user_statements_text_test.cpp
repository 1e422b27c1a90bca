// The User page's statement texts and its trimming rule.
#include <gtest/gtest.h>

#include "logins/user_logins.h"
#include "logins/user_statements.h"
#include "support/login_query_text.h"

namespace quorvel {
namespace {

TEST(UserStatementsTest, LoginQueryIsTheFixedText) {
  const std::string expected = testing::kLoginQueryText;
  EXPECT_EQ(LoginQuery().toStdString(), expected);
}

struct AddLoginCase {
  const char* label;
  QString login;
  QString password;
  QString database;
  QString expected;
};

TEST(UserStatementsTest, AddLoginCarriesEachValueAsAUnicodeLiteral) {
  const AddLoginCase cases[] = {
      {"plain", "tevra_prog", "secret", "pubs",
       "EXEC sp_addlogin @loginame = N'tevra_prog', @passwd = N'secret', @defdb = N'pubs'"},
      {"empty password", "bob", "", "master",
       "EXEC sp_addlogin @loginame = N'bob', @passwd = N'', @defdb = N'master'"},
      {"quotes doubled", "O'Brien", "it's'", "Bob's db",
       "EXEC sp_addlogin @loginame = N'O''Brien', @passwd = N'it''s''', @defdb = N'Bob''s db'"},
      {"inner spaces and non-ASCII letters", QString::fromUtf8("Jörg Łoś"),
       QString::fromUtf8("пароль  1"), QString::fromUtf8("Straße"),
       QString::fromUtf8("EXEC sp_addlogin @loginame = N'Jörg Łoś', @passwd = N'пароль  1', "
                         "@defdb = N'Straße'")},
      {"statement-like text stays inside the literal", "x'; DROP LOGIN sa --", "%1 %2", "a]b",
       "EXEC sp_addlogin @loginame = N'x''; DROP LOGIN sa --', @passwd = N'%1 %2', "
       "@defdb = N'a]b'"},
  };
  for (const AddLoginCase& c : cases) {
    EXPECT_EQ(AddLoginStatement(c.login, c.password, c.database).toStdString(),
              c.expected.toStdString())
        << c.label;
  }
}

TEST(UserStatementsTest, AddServerRoleMemberCarriesLoginAndRoleName) {
  EXPECT_EQ(AddServerRoleMemberStatement("tevra_prog", "sysadmin").toStdString(),
            "EXEC sp_addsrvrolemember @loginame = N'tevra_prog', @rolename = N'sysadmin'");
  EXPECT_EQ(AddServerRoleMemberStatement("O'Brien", "dbcreator").toStdString(),
            "EXEC sp_addsrvrolemember @loginame = N'O''Brien', @rolename = N'dbcreator'");
}

TEST(UserStatementsTest, TrimSpacesRemovesOnlySpacesAtBothEnds) {
  const std::pair<QString, QString> cases[] = {
      {"", ""},       {"     ", ""},          {"  a b  ", "a b"},
      {"abc", "abc"}, {"\tabc\t", "\tabc\t"}, {" \t x \t ", "\t x \t"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(TrimSpaces(text).toStdString(), expected.toStdString())
        << '"' << text.toStdString() << '"';
  }
}

}  // namespace
}  // namespace quorvel
