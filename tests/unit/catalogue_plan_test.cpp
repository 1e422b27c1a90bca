#include <gtest/gtest.h>

#include <optional>

#include "databases/catalogue.h"
#include "databases/census.h"
#include "shell/app_settings.h"
#include "shell/server_connection.h"
#include "support/qstring_print.h"
#include "support/recorder_ui_services.h"
#include "support/server_fixture.h"

namespace quorvel {
namespace {

TEST(CataloguePlanTest, SelectsTheLastExactMatchOrTheFirstEntry) {
  const QStringList names = {"master", "Harvix", "pubs", "harvix", "Harvix", "a_b"};
  struct Case {
    const char* label;
    std::optional<QStringList> names;
    QString reselect;
    int selected;
  } cases[] = {
      {"no load answered yet", std::nullopt, "master", -1},
      {"empty answer: the one blank entry", QStringList{""}, "", 0},
      {"empty answer, a name to reselect", QStringList{""}, "pubs", 0},
      {"a match", names, "pubs", 2},
      {"the last of two equal names wins", names, "Harvix", 4},
      {"letter case is significant", names, "HARVIX", 0},
      {"no match", names, "tempdb", 0},
      {"no wildcard reading", names, "a%b", 0},
      {"trailing blank is a different name", names, "pubs ", 0},
      {"empty name against real names", names, "", 0},
  };
  for (const Case& c : cases) {
    const ComboFill fill = PlanComboFill(c.names, c.reselect);
    EXPECT_EQ(fill.selected, c.selected) << c.label;
    EXPECT_EQ(fill.entries, c.names.value_or(QStringList())) << c.label;
  }
}

TEST(CataloguePlanTest, EachPageHasItsOwnNameToSelectAgain) {
  testing::ResetProgramState();
  AppSettings().BaseName = "Harvix";
  EXPECT_EQ(ReselectName(ReselectRule::kBasePage, ""), "Harvix");
  EXPECT_EQ(ReselectName(ReselectRule::kBasePage, "pubs"), "pubs");
  EXPECT_EQ(ReselectName(ReselectRule::kUserPage, ""), "");
  EXPECT_EQ(ReselectName(ReselectRule::kUserPage, "pubs"), "pubs");
  testing::ResetProgramState();
}

// Without a connection the load reports the failure and keeps the list; the census shows
// nothing itself and answers the error for its caller to show.
TEST(CatalogueWithoutConnectionTest, LoadReportsAndCensusStaysSilent) {
  testing::ResetProgramState();
  testing::RecorderUiServices& ui = testing::InstallRecorder();
  EXPECT_FALSE(LoadDatabaseList(""));
  EXPECT_FALSE(DatabaseNames().has_value());
  DatabaseNames() = QStringList{"kept"};
  EXPECT_FALSE(LoadDatabaseList("kept"));
  EXPECT_EQ(DatabaseNames(), (QStringList{"kept"}));
  ASSERT_EQ(ui.messages.size(), 2);
  EXPECT_EQ(ui.messages[0].icon, MessageIcon::kExclamation);
  EXPECT_TRUE(ui.messages[0].text.startsWith("Error N 3704\r\n"))
      << ui.messages[0].text.toStdString();

  ResultText() = QStringLiteral("old list\r\n");
  const Result<int16_t> census = CountConnections("master");
  ASSERT_FALSE(census.ok());
  EXPECT_EQ(census.error().number, 91);
  EXPECT_EQ(ResultText(), QVariant(QString()));
  EXPECT_EQ(ui.messages.size(), 2);
  testing::ResetProgramState();
}

}  // namespace
}  // namespace quorvel
