#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "databases/catalogue.h"
#include "integration/catalogue_server_fixture.h"
#include "support/qstring_print.h"

namespace quorvel {
namespace {

using testing::NoMessages;

class CatalogueLoadTest : public testing::CatalogueServerTest {
 protected:
  // The names the server holds, in the order sp_databases lists them (by name).
  QStringList ServerNames() const {
    QStringList names;
    for (const auto& database : Server().Databases()) {
      names.append(QString::fromStdString(database.name));
    }
    std::sort(names.begin(), names.end(), [](const QString& a, const QString& b) {
      return a.compare(b, Qt::CaseInsensitive) < 0;
    });
    return names;
  }
};

TEST_F(CatalogueLoadTest, ReadsEveryNameInTheOrderOfTheAnswer) {
  Server().ClearStatementLog();
  EXPECT_TRUE(LoadDatabaseList(""));
  ASSERT_TRUE(DatabaseNames().has_value());
  EXPECT_EQ(*DatabaseNames(), ServerNames());
  EXPECT_TRUE(DatabaseNames()->contains("master"));
  EXPECT_EQ(Server().StatementLog(), std::vector<std::string>{"sp_databases"});
  EXPECT_TRUE(NoMessages(*ui_));
}

TEST_F(CatalogueLoadTest, TellsWhetherTheServerListsTheName) {
  Attach("a_bc");
  Attach("O'Brien");
  Attach("50%");
  struct Case {
    QString name;
    bool listed;
  } cases[] = {
      {"pubs", true},     {"master", true},
      {"a_bc", true},     {"a_b", false},  // no wildcard: not a prefix of a longer name
      {"a%", false},      {"_", false},
      {"O'Brien", true},  {"O'Brien' OR 'x' LIKE 'x", false},
      {"50%", true},      {"pubs ", false},
      {"nothere", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LoadDatabaseList(c.name), c.listed) << c.name.toStdString();
    // Every load rebuilds the whole list, whatever the name asked about.
    EXPECT_EQ(DatabaseNames(), ServerNames()) << c.name.toStdString();
  }
  EXPECT_TRUE(NoMessages(*ui_));
}

TEST_F(CatalogueLoadTest, AnEmptyAnswerIsOneBlankNameAndListsNothing) {
  quorvel_testserver::Fault empty;
  empty.pattern = "sp_databases";
  empty.action = quorvel_testserver::FaultAction::kEmptyResult;
  empty.once = false;
  Server().InjectFault(empty);
  for (const QString& name : {QString("master"), QString("pubs"), QString("")}) {
    EXPECT_FALSE(LoadDatabaseList(name)) << name.toStdString();
    EXPECT_EQ(DatabaseNames(), QStringList{QString()}) << name.toStdString();
  }
  EXPECT_TRUE(NoMessages(*ui_));
}

TEST_F(CatalogueLoadTest, AFailingStatementKeepsTheNamesAndReportsOnce) {
  // First load of the run: the list stays without bounds.
  FailNext("sp_databases", 50123, "catalogue unavailable");
  EXPECT_FALSE(LoadDatabaseList(""));
  EXPECT_FALSE(DatabaseNames().has_value());
  ASSERT_EQ(ui_->messages.size(), 1);
  EXPECT_EQ(ui_->messages[0].text, "Error N 50123\r\ncatalogue unavailable");
  EXPECT_EQ(ui_->messages[0].icon, MessageIcon::kExclamation);
  EXPECT_EQ(ui_->messages[0].caption, "Quorvel");

  // A later load: the previous names stay, also for a name that is listed.
  ASSERT_TRUE(LoadDatabaseList("pubs"));
  const TextList before = *DatabaseNames();
  FailNext("sp_databases", 50123, "catalogue unavailable");
  EXPECT_FALSE(LoadDatabaseList("pubs"));
  EXPECT_EQ(DatabaseNames(), before);
  EXPECT_EQ(ui_->messages.size(), 2);
}

TEST_F(CatalogueLoadTest, ALostConnectionIsReportedAndTheNamesStay) {
  ASSERT_TRUE(LoadDatabaseList(""));
  const TextList before = *DatabaseNames();
  quorvel_testserver::Fault fault;
  fault.pattern = "sp_databases";
  fault.action = quorvel_testserver::FaultAction::kDropConnection;
  Server().InjectFault(fault);
  EXPECT_FALSE(LoadDatabaseList("pubs"));
  EXPECT_EQ(DatabaseNames(), before);
  ASSERT_EQ(ui_->messages.size(), 1);
  EXPECT_TRUE(ui_->messages[0].text.startsWith("Error N ")) << ui_->messages[0].text.toStdString();
}

}  // namespace
}  // namespace quorvel
