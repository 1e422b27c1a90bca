#include <gtest/gtest.h>

#include <QList>
#include <QString>

#include "shell/sql_text.h"

namespace quorvel {
namespace {

struct QuotingCase {
  QString input;
  QString unicode_literal;
  QString string_literal;
  QString identifier;
};

TEST(SqlTextTest, QuotesEveryClosingDelimiterAndNothingElse) {
  const QList<QuotingCase> cases = {
      {"", "N''", "''", "[]"},
      {"plain", "N'plain'", "'plain'", "[plain]"},
      {"O'Brien", "N'O''Brien'", "'O''Brien'", "[O'Brien]"},
      {"''", "N''''''", "''''''", "['']"},
      {"a]b", "N'a]b'", "'a]b'", "[a]]b]"},
      {"]]", "N']]'", "']]'", "[]]]]]"},
      {"[x]", "N'[x]'", "'[x]'", "[[x]]]"},
      {"x'; DROP DATABASE m; --", "N'x''; DROP DATABASE m; --'", "'x''; DROP DATABASE m; --'",
       "[x'; DROP DATABASE m; --]"},
      {"a] ; DROP DATABASE m --", "N'a] ; DROP DATABASE m --'", "'a] ; DROP DATABASE m --'",
       "[a]] ; DROP DATABASE m --]"},
      {"tab\there\r\nline", "N'tab\there\r\nline'", "'tab\there\r\nline'", "[tab\there\r\nline]"},
      {"\"double\"", "N'\"double\"'", "'\"double\"'", "[\"double\"]"},
      {QString::fromUtf8("Zoë’s \u05E9\u05DC\u05D5\u05DD 😀"),
       QString::fromUtf8("N'Zoë’s \u05E9\u05DC\u05D5\u05DD 😀'"),
       QString::fromUtf8("'Zoë’s \u05E9\u05DC\u05D5\u05DD 😀'"),
       QString::fromUtf8("[Zoë’s \u05E9\u05DC\u05D5\u05DD 😀]")},
  };
  for (const QuotingCase& c : cases) {
    SCOPED_TRACE(c.input.toStdString());
    EXPECT_EQ(UnicodeLiteral(c.input), c.unicode_literal);
    EXPECT_EQ(StringLiteral(c.input), c.string_literal);
    EXPECT_EQ(DelimitIdentifier(c.input), c.identifier);
  }
}

// Reading a literal back the way the server does must give the original text: the quote that
// closes it is the first single quote not followed by another.
QString ServerReadsStringLiteral(const QString& literal, qsizetype* consumed) {
  QString value;
  qsizetype i = literal.startsWith(QLatin1Char('N')) ? 2 : 1;
  while (i < literal.size()) {
    if (literal[i] == QLatin1Char('\'')) {
      if (i + 1 < literal.size() && literal[i + 1] == QLatin1Char('\'')) {
        value += QLatin1Char('\'');
        i += 2;
        continue;
      }
      break;
    }
    value += literal[i++];
  }
  *consumed = i + 1;
  return value;
}

TEST(SqlTextTest, LiteralEndsExactlyWhereTheServerEndsIt) {
  for (const QString& text : {QString("'"), QString("a''b'"), QString("'; SELECT 1; --'"),
                              QString("x'y'z"), QString("")}) {
    SCOPED_TRACE(text.toStdString());
    const QString literal = UnicodeLiteral(text);
    qsizetype consumed = 0;
    EXPECT_EQ(ServerReadsStringLiteral(literal, &consumed), text);
    EXPECT_EQ(consumed, literal.size());
  }
}

}  // namespace
}  // namespace quorvel
