#include <gtest/gtest.h>

#include "shell/data_access.h"

namespace quorvel {
namespace {

// A record set shaped like the answer of sp_databases.
Recordset Databases(const QStringList& names) {
  std::vector<std::vector<QVariant>> rows;
  for (const QString& name : names) {
    rows.push_back({name.isNull() ? QVariant() : QVariant(name), QVariant(qint64(1024))});
  }
  return Recordset({QStringLiteral("DATABASE_NAME"), QStringLiteral("DATABASE_SIZE")},
                   std::move(rows));
}

QStringList VisibleNames(Recordset& recordset) {
  QStringList names;
  for (recordset.MoveFirst(); !recordset.Eof(); recordset.MoveNext()) {
    names << recordset.Field(0).value().toString();
  }
  return names;
}

TEST(RecordsetTest, EmptyRecordsetIsAtItsEndAtOnce) {
  Recordset recordset = Databases({});
  EXPECT_TRUE(recordset.Eof());
  EXPECT_EQ(recordset.RecordCount(), 0);
  Result<QVariant> field = recordset.Field(0);
  ASSERT_FALSE(field.ok());
  EXPECT_EQ(field.error().number, 3021);
}

TEST(RecordsetTest, MovesThroughRowsAndReadsFieldsByPositionAndName) {
  Recordset recordset = Databases({"master", "pubs"});
  EXPECT_EQ(recordset.RecordCount(), 2);
  ASSERT_FALSE(recordset.Eof());
  EXPECT_EQ(recordset.Field(0).value(), QVariant("master"));
  EXPECT_EQ(recordset.Field("database_name").value(), QVariant("master"));
  EXPECT_EQ(recordset.Field("DATABASE_SIZE").value().toLongLong(), 1024);
  recordset.MoveNext();
  EXPECT_EQ(recordset.Field(0).value(), QVariant("pubs"));
  recordset.MoveNext();
  EXPECT_TRUE(recordset.Eof());
  recordset.MoveNext();  // past the end stays at the end
  EXPECT_TRUE(recordset.Eof());
  recordset.MoveFirst();
  EXPECT_EQ(recordset.Field(0).value(), QVariant("master"));
}

TEST(RecordsetTest, MissingColumnIsAnError) {
  Recordset recordset = Databases({"master"});
  for (Result<QVariant> field :
       {recordset.Field("hostname"), recordset.Field(2), recordset.Field(-1)}) {
    ASSERT_FALSE(field.ok());
    EXPECT_EQ(field.error().number, 3265);
  }
}

TEST(RecordsetTest, ClosedRecordsetRefusesFields) {
  Recordset recordset = Databases({"master"});
  recordset.Close();
  EXPECT_FALSE(recordset.IsOpen());
  EXPECT_TRUE(recordset.Eof());
  ASSERT_FALSE(recordset.Field(0).ok());
  EXPECT_EQ(recordset.Field(0).error().number, 3704);
}

struct FilterCase {
  const char* criterion;
  QStringList expected;
};

// Names whose characters a LIKE pattern would read as wildcards or escapes.
const QStringList kNames = {"master", "Master2", "a_b", "axb",     "a%b",     "aXXb",  "[x]",
                            "x",      "a*b",     "ab",  "O'Brien", "o'brien", " pad ", "Ünïcødé"};

TEST(RecordsetTest, FilterComparesTheWholeValueIgnoringCaseWithoutWildcards) {
  const FilterCase cases[] = {
      {"DATABASE_NAME LIKE 'master'", {"master"}},
      {"DATABASE_NAME LIKE 'MASTER'", {"master"}},
      {"database_name like 'master2'", {"Master2"}},
      {"DATABASE_NAME LIKE 'a_b'", {"a_b"}},
      {"DATABASE_NAME LIKE 'a%b'", {"a%b"}},
      {"DATABASE_NAME LIKE '[x]'", {"[x]"}},
      {"DATABASE_NAME LIKE 'a*b'", {"a*b"}},
      {"DATABASE_NAME LIKE 'O''Brien'", {"O'Brien", "o'brien"}},
      {"DATABASE_NAME LIKE ' pad '", {" pad "}},
      {"DATABASE_NAME LIKE 'pad'", {}},
      {"DATABASE_NAME LIKE 'üNÏCØDÉ'", {"Ünïcødé"}},
      {"DATABASE_NAME LIKE 'mast'", {}},
      {"DATABASE_NAME LIKE ''", {}},
      {"  [DATABASE_NAME]   LIKE   'x'  ", {"x"}},
  };
  for (const FilterCase& c : cases) {
    Recordset recordset = Databases(kNames);
    ASSERT_TRUE(recordset.SetFilter(QString::fromUtf8(c.criterion)).ok()) << c.criterion;
    EXPECT_EQ(recordset.RecordCount(), c.expected.size()) << c.criterion;
    EXPECT_EQ(recordset.Eof(), c.expected.isEmpty()) << c.criterion;
    EXPECT_EQ(VisibleNames(recordset), c.expected) << c.criterion;
  }
}

TEST(RecordsetTest, FilterSkipsNullValuesAndCanBeRemoved) {
  Recordset recordset = Databases({"master", QString(), "pubs"});
  ASSERT_TRUE(recordset.SetFilter("DATABASE_NAME LIKE ''").ok());
  EXPECT_EQ(recordset.RecordCount(), 0);
  ASSERT_TRUE(recordset.SetFilter("DATABASE_NAME LIKE 'pubs'").ok());
  ASSERT_FALSE(recordset.Eof());
  EXPECT_EQ(recordset.Field(0).value(), QVariant("pubs"));
  recordset.MoveNext();
  EXPECT_TRUE(recordset.Eof());
  ASSERT_TRUE(recordset.SetFilter("").ok());
  EXPECT_EQ(recordset.RecordCount(), 3);
  EXPECT_FALSE(recordset.Eof());
}

TEST(RecordsetTest, MalformedFilterOrUnknownColumnIsAnError) {
  const struct {
    const char* criterion;
    int32_t number;
  } cases[] = {
      {"DATABASE_NAME = 'master'", 3001},   {"DATABASE_NAME LIKE master", 3001},
      {"DATABASE_NAME LIKE 'master", 3001}, {"DATABASE_NAME LIKE 'a' OR 1=1", 3001},
      {"DATABASE_NAMELIKE 'a'", 3001},      {"LIKE 'a'", 3001},
      {"[DATABASE_NAME LIKE 'a'", 3001},    {"hostname LIKE 'master'", 3265},
  };
  for (const auto& c : cases) {
    Recordset recordset = Databases(kNames);
    Status status = recordset.SetFilter(c.criterion);
    ASSERT_FALSE(status.ok()) << c.criterion;
    EXPECT_EQ(status.error().number, c.number) << c.criterion;
    EXPECT_EQ(recordset.RecordCount(), kNames.size()) << "a refused filter changes nothing";
  }
}

}  // namespace
}  // namespace quorvel

namespace quorvel {
namespace {

// Values handed in as they are read as text as Field would give them, with the same errors.
TEST(RecordsetTest, FieldTextReadsAsFieldDoesWithTheSameErrors) {
  Recordset recordset = Databases({"master", QString(), ""});
  ASSERT_TRUE(recordset.FieldText(0).ok());
  EXPECT_EQ(*recordset.FieldText(0).value(), u"master");
  EXPECT_EQ(*recordset.FieldText(1).value(), u"1024");  // a number, as toString gives it
  recordset.MoveNext();
  EXPECT_FALSE(recordset.FieldText(0).value().has_value());  // null
  recordset.MoveNext();
  ASSERT_TRUE(recordset.FieldText(0).value().has_value());  // empty, not null
  EXPECT_TRUE(recordset.FieldText(0).value()->isEmpty());
  for (int column : {2, -1}) {
    const Result<std::optional<QStringView>> missing = recordset.FieldText(column);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().number, 3265);
  }
  recordset.MoveNext();
  ASSERT_FALSE(recordset.FieldText(0).ok());
  EXPECT_EQ(recordset.FieldText(0).error().number, 3021);
  recordset.Close();
  ASSERT_FALSE(recordset.FieldText(0).ok());
  EXPECT_EQ(recordset.FieldText(0).error().number, recordset.Field(0).error().number);
  // Only a text column read by the data layer is handed on whole.
  EXPECT_FALSE(Databases({"master"}).ColumnTexts(0).has_value());
}

}  // namespace
}  // namespace quorvel
