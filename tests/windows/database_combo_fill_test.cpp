#include <gtest/gtest.h>

#include <QAbstractItemModel>
#include <QComboBox>
#include <memory>

#include "databases/catalogue.h"
#include "databases/database_combo.h"
#include "integration/catalogue_server_fixture.h"
#include "shell/app_settings.h"

namespace quorvel {
namespace {

using testing::NoMessages;

class DatabaseComboFillTest : public testing::CatalogueServerTest {
 protected:
  void SetUp() override {
    CatalogueServerTest::SetUp();
    combo_ = std::make_unique<QComboBox>();
    combo_->setObjectName("cmbBase");
  }
  void TearDown() override {
    combo_.reset();
    CatalogueServerTest::TearDown();
  }

  void Fill(ReselectRule rule) { FillDatabaseCombo(combo_.get(), rule); }
  QStringList Entries() const {
    QStringList entries;
    for (int i = 0; i < combo_->count(); ++i) entries.append(combo_->itemText(i));
    return entries;
  }
  void Select(const QString& name) {
    const int index = combo_->findText(name, Qt::MatchExactly | Qt::MatchCaseSensitive);
    ASSERT_GE(index, 0) << name.toStdString();
    combo_->setCurrentIndex(index);
  }

  std::unique_ptr<QComboBox> combo_;
};

TEST_F(DatabaseComboFillTest, BasePageFirstSelectsTheConfiguredName) {
  Attach("Harvix");
  AppSettings().BaseName = "Harvix";
  Fill(ReselectRule::kBasePage);
  EXPECT_EQ(Entries(), *DatabaseNames());
  EXPECT_EQ(combo_->currentText(), "Harvix");

  // Not listed: the first entry.
  combo_->clear();
  AppSettings().BaseName = "Elsewhere";
  Fill(ReselectRule::kBasePage);
  EXPECT_EQ(combo_->currentIndex(), 0);
  EXPECT_TRUE(NoMessages(*ui_));
}

TEST_F(DatabaseComboFillTest, AnEmptyAnswerLeavesOneBlankEntrySelected) {
  quorvel_testserver::Fault empty;
  empty.pattern = "sp_databases";
  empty.action = quorvel_testserver::FaultAction::kEmptyResult;
  for (ReselectRule rule : {ReselectRule::kBasePage, ReselectRule::kUserPage}) {
    Server().InjectFault(empty);
    Fill(rule);
    EXPECT_EQ(Entries(), QStringList{QString()});
    EXPECT_EQ(combo_->currentIndex(), 0);
  }
  EXPECT_TRUE(NoMessages(*ui_));
}

TEST_F(DatabaseComboFillTest, UserPageFirstSelectsTheFirstEntry) {
  AppSettings().BaseName = "pubs";
  Fill(ReselectRule::kUserPage);
  ASSERT_GT(combo_->count(), 1);
  EXPECT_EQ(combo_->currentIndex(), 0);
}

TEST_F(DatabaseComboFillTest, ARefillKeepsTheSelectionWhileTheServerListsIt) {
  Attach("O'Brien");
  Attach("Keep");
  for (ReselectRule rule : {ReselectRule::kBasePage, ReselectRule::kUserPage}) {
    Fill(rule);
    Select("O'Brien");
    Fill(rule);
    EXPECT_EQ(combo_->currentText(), "O'Brien");

    Select("Keep");
    Detach("Keep");
    Fill(rule);
    EXPECT_EQ(combo_->currentIndex(), 0) << "detached";
    EXPECT_FALSE(Entries().contains("Keep"));
    Attach("Keep");
  }
}

TEST_F(DatabaseComboFillTest, ANameNowListedInAnotherCaseIsNotSelectedAgain) {
  Attach("Casey");
  Fill(ReselectRule::kUserPage);
  Select("Casey");
  Detach("Casey");
  Attach("CASEY");
  Fill(ReselectRule::kUserPage);
  EXPECT_TRUE(Entries().contains("CASEY"));
  EXPECT_EQ(combo_->currentIndex(), 0);
}

TEST_F(DatabaseComboFillTest, AFailingLaterLoadShowsThePreviousNames) {
  Fill(ReselectRule::kBasePage);
  Select("pubs");
  const QStringList before = Entries();
  Attach("Newer");
  ui_->Clear();
  FailNext("sp_databases", 50124, "list refused");
  // The entries are removed before the load, so none shows behind its error box.
  int entries_behind_box = -1;
  ui_->on_message = [&](const testing::RecordedMessage&) { entries_behind_box = combo_->count(); };
  Fill(ReselectRule::kBasePage);
  ui_->on_message = nullptr;
  EXPECT_EQ(entries_behind_box, 0);
  ASSERT_EQ(ui_->messages.size(), 1);
  EXPECT_EQ(ui_->messages[0].text, "Error N 50124\r\nlist refused");
  EXPECT_EQ(ui_->messages[0].pointer_while_shown, Pointer::kHourglass);
  EXPECT_EQ(Entries(), before);
  EXPECT_EQ(combo_->currentText(), "pubs");
  EXPECT_EQ(ui_->CurrentPointer(), Pointer::kDefault);
}

TEST_F(DatabaseComboFillTest, AFailingFirstLoadLeavesTheListEmpty) {
  FailNext("sp_databases", 50124, "list refused");
  Fill(ReselectRule::kBasePage);
  EXPECT_EQ(ui_->messages.size(), 1);
  EXPECT_EQ(combo_->count(), 0);
  EXPECT_EQ(combo_->currentIndex(), -1);
  EXPECT_EQ(ui_->pointer_changes, (QList<Pointer>{Pointer::kHourglass, Pointer::kDefault}));
}

TEST_F(DatabaseComboFillTest, FillsInOneBatchWithTheHourglassMeanwhile) {
  Server().AddBulkDatabases(500, "bulk");
  Fill(ReselectRule::kUserPage);  // the list's own model from here on
  // Resets are whole-list batches; a signal per row would show up as inserts or changes.
  int row_signals = 0;
  QAbstractItemModel* model = combo_->model();
  QObject::connect(model, &QAbstractItemModel::rowsInserted, [&] { ++row_signals; });
  QObject::connect(model, &QAbstractItemModel::dataChanged, [&] { ++row_signals; });
  Select("bulk250");
  ui_->Clear();
  Fill(ReselectRule::kUserPage);
  EXPECT_LE(row_signals, 1);
  EXPECT_GE(combo_->count(), 506);
  EXPECT_EQ(combo_->currentText(), "bulk250");
  EXPECT_EQ(ui_->pointer_changes, (QList<Pointer>{Pointer::kHourglass, Pointer::kDefault}));
  EXPECT_TRUE(NoMessages(*ui_));
}

}  // namespace
}  // namespace quorvel
