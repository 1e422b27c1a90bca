// Large and awkward answers through Connection::Execute: many rows over several fetched blocks,
// values longer than any buffer, text outside the Basic Multilingual Plane, NULLs between values.

#include <gtest/gtest.h>

#include <QSet>
#include <ostream>

#include "shell/data_access.h"
#include "support/loopback_port.h"
#include "support/qstring_print.h"
#include "support/server_fixture.h"

namespace quorvel {
namespace {

class DataAccessLargeAnswerTest : public ::testing::Test {
 protected:
  std::unique_ptr<Connection> OpenSa() {
    auto connection = std::make_unique<Connection>();
    connection->SetConnectionTimeout(10);
    connection->SetConnectionString(testing::OleDbConnectionString(
        server_.DataSource(), QStringLiteral("sa"), server_.SaPassword()));
    Status status = connection->Open();
    EXPECT_TRUE(status.ok()) << status.error().description.toStdString();
    return connection;
  }

  std::unique_ptr<Recordset> Run(Connection& connection, const QString& text) {
    Result<std::unique_ptr<Recordset>> result = connection.Execute(text);
    EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().description.toStdString());
    return result.ok() ? std::move(*result) : nullptr;
  }

  testing::InProcessServer server_;
};

// Many rows of many columns: every row arrives once, each field as its type, NULLs in place.
TEST_F(DataAccessLargeAnswerTest, ManyRowsArriveWholeWithTheirTypesAndNulls) {
  constexpr int kLogins = 3001;  // not a whole number of any block
  server_->AddBulkLogins(kLogins, "bulk_login_");
  auto connection = OpenSa();
  auto rows = Run(*connection,
                  "SELECT name, dbname = db_name(dbid), xstatus, xdate1, "
                  "odd = CASE WHEN name LIKE N'%1' THEN name END "
                  "FROM master.dbo.sysxlogins WHERE srvid IS NULL");
  ASSERT_TRUE(rows);
  QSet<QString> names;
  int nulls = 0;
  for (; !rows->Eof(); rows->MoveNext()) {
    const QString name = rows->Field("name").value().toString();
    EXPECT_FALSE(names.contains(name)) << name.toStdString();
    names.insert(name);
    EXPECT_EQ(rows->Field("dbname").value(), QVariant("master")) << name.toStdString();
    EXPECT_EQ(rows->Field("xstatus").value().typeId(), QMetaType::LongLong);
    EXPECT_TRUE(rows->Field("xdate1").value().toDateTime().isValid());
    const QVariant odd = rows->Field("odd").value();
    if (name.endsWith(u'1')) {
      EXPECT_EQ(odd, QVariant(name));
    } else {
      EXPECT_TRUE(odd.isNull()) << name.toStdString();
      ++nulls;
    }
  }
  for (int i = 0; i < kLogins; ++i) {
    EXPECT_TRUE(names.contains(QStringLiteral("bulk_login_%1").arg(i))) << i;
  }
  EXPECT_EQ(rows->RecordCount(), names.size());
  EXPECT_GT(nulls, 300);

  // The filter sees the stored text: one name of thousands, letter case aside.
  ASSERT_TRUE(rows->SetFilter(QStringLiteral("name LIKE 'BULK_LOGIN_2999'")).ok());
  ASSERT_EQ(rows->RecordCount(), 1);
  EXPECT_EQ(rows->Field("name").value(), QVariant("bulk_login_2999"));
}

// Text read straight from the record set over many blocks and pages matches the fields: nulls,
// empty texts, integers that widen part-way, the filter; a column handed on whole outlives the
// record set.
TEST_F(DataAccessLargeAnswerTest, TextWithoutACopyMatchesTheFieldsOverManyBlocks) {
  constexpr int kLogins = 5001;  // more rows than a page of the store holds, and odd
  server_->AddBulkLogins(kLogins, "bulk_login_");
  auto connection = OpenSa();
  auto rows = Run(*connection,
                  "SELECT name, xstatus, odd = CASE WHEN name LIKE N'%1' THEN name END, "
                  "blank = CASE WHEN name LIKE N'%2' THEN N'' ELSE name END, "
                  "wide = CASE WHEN name LIKE N'%77' THEN -2000000000 ELSE xstatus END "
                  "FROM master.dbo.sysxlogins WHERE srvid IS NULL");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->ColumnCount(), 5);
  QStringList names, blanks;
  QList<QStringView> previous;
  QStringList previous_copies;
  int wide = 0;
  for (; !rows->Eof(); rows->MoveNext()) {
    // The views of the row before are still what they were.
    for (qsizetype i = 0; i < previous.size(); ++i) EXPECT_EQ(previous[i], previous_copies[i]);
    previous.clear();
    previous_copies.clear();
    for (int c = 0; c < rows->ColumnCount(); ++c) {
      const QVariant field = rows->Field(c).value();
      const Result<std::optional<QStringView>> text = rows->FieldText(c);
      ASSERT_TRUE(text.ok());
      ASSERT_EQ(text.value().has_value(), !field.isNull()) << c;
      if (!field.isNull()) {
        EXPECT_EQ(*text.value(), field.toString()) << c;
        previous.append(*text.value());
        previous_copies.append(field.toString());
      }
    }
    names.append(rows->Field(0).value().toString());
    blanks.append(rows->Field(3).value().toString());
    if (rows->Field(4).value().toLongLong() == -2000000000) ++wide;
  }
  EXPECT_GE(names.size(), kLogins);
  EXPECT_GT(wide, 40);
  EXPECT_TRUE(blanks.contains(QString()));

  std::optional<TextList> all_names = rows->ColumnTexts(0);
  ASSERT_TRUE(all_names.has_value());
  EXPECT_EQ(*all_names, names);
  EXPECT_EQ(rows->ColumnTexts(3), blanks);         // empty texts are texts
  EXPECT_FALSE(rows->ColumnTexts(2).has_value());  // a null among them
  EXPECT_FALSE(rows->ColumnTexts(1).has_value());  // numbers
  EXPECT_FALSE(rows->ColumnTexts(5).has_value());

  ASSERT_TRUE(rows->SetFilter(QStringLiteral("name LIKE 'BULK_LOGIN_4321'")).ok());
  ASSERT_EQ(rows->RecordCount(), 1);
  EXPECT_EQ(*rows->FieldText(0).value(), u"bulk_login_4321");
  EXPECT_EQ(rows->ColumnTexts(0), names);  // the filter aside
  rows->Close();
  rows.reset();
  EXPECT_EQ(*all_names, names);  // its own share of the storage
}

// Text at and past the sizes of the buffers values are read through, and characters that take
// two UTF-16 units each.
TEST_F(DataAccessLargeAnswerTest, LongAndWideTextArrivesExactly) {
  auto connection = OpenSa();
  struct Case {
    const char* what;
    QString value;
    bool unicode;
  };
  const QString emoji = QStringLiteral("\U0001F600");
  QString mixed;
  for (int i = 0; mixed.size() < 4000; ++i) mixed += QStringLiteral("x%1\u00e9\u65e5-").arg(i);
  const Case cases[] = {
      {"empty", QString(), true},
      // No byte-order mark is taken from the text: these are its characters.
      {"a leading U+FEFF", QStringLiteral("\uFEFFbom"), true},
      {"a leading U+FFFE", QStringLiteral("\uFFFEswap"), true},
      {"4000 characters of mixed text", mixed.left(4000), true},
      {"emoji and letters", (emoji + QStringLiteral("a")).repeated(1000), true},
      {"one byte short of 8000, read in pieces", QString(7999, u'y'), false},
      {"8000 bytes, read in pieces", QString(8000, u'z'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QString literal = c.value;
    literal.replace(u'\'', QStringLiteral("''"));
    // Declared as wide as it may be: the server counts two units for a character outside the
    // Basic Multilingual Plane.
    const QString expression = c.unicode
                                   ? QStringLiteral("CONVERT(nvarchar(4000), N'%1')").arg(literal)
                                   : QStringLiteral("'%1'").arg(literal);
    auto rows =
        Run(*connection, QStringLiteral("SELECT v = %1, n = NULL, after = N'end'").arg(expression));
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->RecordCount(), 1);
    const QVariant value = rows->Field("v").value();
    EXPECT_EQ(value.typeId(), QMetaType::QString);
    EXPECT_EQ(value.toString().size(), c.value.size());
    EXPECT_EQ(value.toString(), c.value);
    EXPECT_TRUE(rows->Field("n").value().isNull());
    EXPECT_EQ(rows->Field("after").value(), QVariant("end"));
  }
}

// The rows come in blocks, and the batch goes on after them: a later error is the answer, and
// a later result is read past without disturbing the rows already held or the next statement.
TEST_F(DataAccessLargeAnswerTest, WhatFollowsManyRowsInTheBatchIsStillRead) {
  server_->AddBulkLogins(2000, "bulk_login_");
  auto connection = OpenSa();
  const QString logins =
      QStringLiteral("SELECT name, xstatus FROM master.dbo.sysxlogins WHERE srvid IS NULL");
  Result<std::unique_ptr<Recordset>> failed =
      connection->Execute(logins + QStringLiteral("; EXEC sp_no_such_thing"));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().number, 2812);

  auto rows = Run(*connection, logins + QStringLiteral("; SELECT @@servername"));
  ASSERT_TRUE(rows);
  EXPECT_GE(rows->RecordCount(), 2000);
  EXPECT_EQ(rows->ColumnCount(), 2);
  EXPECT_EQ(rows->ColumnName(0), QStringLiteral("name"));

  // Long values read piece by piece on either side of one read through a bound buffer.
  auto next = Run(*connection, QStringLiteral("SELECT '%1', @@servername, '%2'")
                                   .arg(QString(6000, 'q'), QString(5000, 'r')));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->Field(0).value().toString(), QString(6000, 'q'));
  EXPECT_EQ(next->Field(1).value(), QVariant("QUORVELTEST"));
  EXPECT_EQ(next->Field(2).value().toString(), QString(5000, 'r'));
}

}  // namespace
}  // namespace quorvel
