#include <gtest/gtest.h>

#include <QByteArray>
#include <QList>
#include <QString>
#include <optional>

#include "shell/profile_reader.h"

namespace quorvel {
namespace {

struct LookupCase {
  const char* name;
  QString text;
  std::optional<QString> expected;  // the value of key "ServerName" in section "Settings"
};

TEST(ProfileReaderTest, FollowsTheProfileStringRules) {
  const QList<LookupCase> cases = {
      {"plain", "[Settings]\nServerName=db1\n", "db1"},
      {"names ignore case", "[sETTINGS]\nservername=db1\n", "db1"},
      {"blanks around names", "[ Settings ]\n \tServerName \t= db1\n", "db1"},
      {"after the first equals", "[Settings]\nServerName=a=b=c\n", "a=b=c"},
      {"spaces and tabs stripped", "[Settings]\nServerName= \t db 1 \t \n", "db 1"},
      {"double quotes removed", "[Settings]\nServerName=\" db1 \"\n", " db1 "},
      {"single quotes removed", "[Settings]\nServerName='db1'\n", "db1"},
      {"only one pair removed", "[Settings]\nServerName=\"\"db1\"\"\n", "\"db1\""},
      {"unmatched quotes kept", "[Settings]\nServerName=\"db1'\n", "\"db1'"},
      {"lone quote kept", "[Settings]\nServerName=\"\n", "\""},
      {"empty quotes", "[Settings]\nServerName=\"\"\n", ""},
      {"present but empty", "[Settings]\nServerName=\n", ""},
      {"present, only blanks", "[Settings]\nServerName= \t \n", ""},
      {"first occurrence wins", "[Settings]\nServerName=one\nSERVERNAME=two\n", "one"},
      {"comment lines ignored", "[Settings]\n;ServerName=no\n  ; ServerName=no\nServerName=yes\n",
       "yes"},
      {"a later ; is part of the value", "[Settings]\nServerName=db1 ; note\n", "db1 ; note"},
      {"line without equals skipped", "[Settings]\nServerName\nServerName=db1\n", "db1"},
      {"other section", "[Other]\nServerName=no\n[Settings]\nServerName=yes\n[More]\n", "yes"},
      {"key only in another section", "[Settings]\nUserLogin=x\n[Other]\nServerName=no\n",
       std::nullopt},
      {"first section of the name only", "[Settings]\nA=1\n[Settings]\nServerName=late\n",
       std::nullopt},
      {"absent key", "[Settings]\nUserLogin=x\n", std::nullopt},
      {"empty section", "[Settings]\n", std::nullopt},
      {"missing section", "ServerName=outside\n[Other]\nServerName=no\n", std::nullopt},
      {"empty text", "", std::nullopt},
      {"CR LF lines", "[Settings]\r\nUserLogin=x\r\nServerName=db1\r\n", "db1"},
      {"CR lines", "[Settings]\rServerName=db1\r", "db1"},
      {"last line without break", "[Settings]\nServerName=db1", "db1"},
      {"key with a similar name", "[Settings]\nServerName2=no\nXServerName=no\n", std::nullopt},
  };
  for (const LookupCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<QString> value = FindProfileValue(c.text, "Settings", "ServerName");
    ASSERT_EQ(value.has_value(), c.expected.has_value());
    if (value) {
      EXPECT_EQ(*value, *c.expected);
      EXPECT_FALSE(value->isNull());  // present values are texts, even empty ones
    }
  }
}

TEST(ProfileReaderTest, DecodesUtf8AndFallsBackToWindows1252) {
  struct Case {
    const char* name;
    QByteArray bytes;
    QString text;
  };
  const QList<Case> cases = {
      {"ASCII", "[Settings]", "[Settings]"},
      {"UTF-8", "p\xC3\xA4ss\xE2\x82\xAC", QString::fromUtf8("päss€")},
      {"UTF-8 with BOM", "\xEF\xBB\xBF[Settings]", "[Settings]"},
      {"Windows-1252", "p\xE4ss\x80\x96", QString::fromUtf8("päss€–")},
      {"BOM, then invalid UTF-8", "\xEF\xBB\xBFp\xE4ss", QString::fromUtf8("päss")},
      {"unassigned 1252 bytes", "\x81\x8D", QString(QChar(0x81)) + QChar(0x8D)},
      {"UTF-16LE with BOM", QByteArray("\xFF\xFE[\0S\0]\0", 8), "[S]"},
      {"UTF-16BE with BOM", QByteArray("\xFE\xFF\0[\0S\0]", 8), "[S]"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DecodeProfileText(c.bytes), c.text);
  }
}

}  // namespace
}  // namespace quorvel
