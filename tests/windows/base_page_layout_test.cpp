// The page's controls, their places and fonts; the pickers; what survives a reopening.
#include <QDir>
#include <QGroupBox>
#include <QLabel>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QPointer>
#include <QPushButton>

#include "base_page_fixture.h"
#include "shell/controls.h"
#include "shell/main_window.h"
#include "shell/twips.h"

namespace quorvel::testing {
namespace {

struct ControlRow {
  const char* name;
  const char* parent;
  const char* caption;  // label, button or frame caption; "" for boxes and the list
  int left, top, width, height;
  double points;
  bool bold;
};

// The layout table of the page, in twips relative to the parent.
constexpr ControlRow kLayout[] = {
    {"Label1", "frmBase", "Base", 240, 120, 11295, 375, 14.25, true},
    {"fAttach", "frmBase", "Attach", 120, 600, 11415, 1695, 9.75, false},
    {"Label2", "fAttach", "MDF-file", 120, 240, 1095, 360, 9.75, true},
    {"txtPathMDF", "fAttach", "", 1320, 240, 9375, 360, 9.75, false},
    {"cmdPathMDF", "fAttach", "...", 10800, 240, 495, 360, 9.75, true},
    {"Label3", "fAttach", "LDF-file", 120, 720, 1095, 360, 9.75, true},
    {"txtPathLDF", "fAttach", "", 1320, 720, 9375, 360, 9.75, false},
    {"cmdPathLDF", "fAttach", "...", 10800, 720, 495, 360, 9.75, true},
    {"Label8", "fAttach", "Base Name", 120, 1200, 1215, 360, 9.75, true},
    {"txtBaseName", "fAttach", "", 1320, 1200, 2055, 360, 9.75, false},
    {"cmdAttach", "fAttach", "Attach", 9240, 1200, 2055, 375, 9.75, true},
    {"fDetach", "frmBase", "Detach", 120, 2400, 11415, 735, 9.75, false},
    {"cmbBase", "fDetach", "", 1320, 240, 2295, 360, 9.75, true},
    {"cmdCheckConnect", "fDetach", "Check connection", 7185, 240, 2055, 375, 9.0, true},
    {"cmdDetach", "fDetach", "Detach", 9240, 240, 2055, 375, 9.75, true},
    {"fBackup", "frmBase", "Backup", 120, 3240, 11415, 1215, 9.0, false},
    {"txtFileBackup", "fBackup", "", 1320, 240, 9375, 360, 9.75, false},
    {"cmdFileBackup", "fBackup", "...", 10800, 240, 495, 360, 9.75, true},
    {"cmdRestore", "fBackup", "Restore", 7185, 720, 2055, 375, 9.0, true},
    {"cmdBackup", "fBackup", "Backup", 9240, 720, 2055, 375, 9.0, true},
};

QString CaptionOf(QWidget* widget) {
  if (auto* label = qobject_cast<QLabel*>(widget)) return label->text();
  if (auto* button = qobject_cast<QPushButton*>(widget)) return button->text();
  if (auto* frame = qobject_cast<QGroupBox*>(widget)) return frame->title();
  return QString();
}

TEST_F(BasePageTest, ControlsSitWhereTheLayoutPutsThem) {
  frmBase* page = OpenPage();
  EXPECT_EQ(page->objectName(), "frmBase");
  // As a top-level test window the platform places it; its size is the page's own.
  EXPECT_EQ(page->size(), TwipsRect(0, 0, 11700, 7800).size());
  EXPECT_DOUBLE_EQ(page->font().pointSizeF(), 9.75);

  for (const ControlRow& row : kLayout) {
    SCOPED_TRACE(row.name);
    QWidget* widget = Find<QWidget>(row.name);
    ASSERT_NE(widget, nullptr);
    EXPECT_EQ(widget->parentWidget()->objectName(), row.parent);
    EXPECT_EQ(CaptionOf(widget), row.caption);
    EXPECT_EQ(widget->geometry(), TwipsRect(row.left, row.top, row.width, row.height));
    EXPECT_EQ(widget->font().family(), "Arial");
    EXPECT_DOUBLE_EQ(widget->font().pointSizeF(), row.points);
    EXPECT_EQ(widget->font().bold(), row.bold);
    EXPECT_TRUE(widget->isVisible());
  }

  // The control array Label9: "Base" in the Detach frame, "File Backup" in the Backup frame.
  const QList<QLabel*> label9 = page->findChildren<QLabel*>("Label9");
  ASSERT_EQ(label9.size(), 2);
  for (QLabel* label : label9) {
    const int index = ControlIndex(label);
    SCOPED_TRACE(index);
    EXPECT_TRUE(label->font().bold());
    EXPECT_DOUBLE_EQ(label->font().pointSizeF(), 9.75);
    if (index == 0) {
      EXPECT_EQ(label->text(), "Base");
      EXPECT_EQ(label->parentWidget()->objectName(), "fDetach");
      EXPECT_EQ(label->geometry(), TwipsRect(240, 240, 1095, 360));
    } else {
      EXPECT_EQ(index, 1);
      EXPECT_EQ(label->text(), "File Backup");
      EXPECT_EQ(label->parentWidget()->objectName(), "fBackup");
      EXPECT_EQ(label->geometry(), TwipsRect(120, 240, 1215, 360));
    }
  }

  EXPECT_TRUE(Find<QLabel>("Label1")->alignment() & Qt::AlignHCenter);
  EXPECT_EQ(Box("txtBaseName")->maxLength(), 15);
  EXPECT_TRUE(Box("txtBaseName")->text().isEmpty());
  EXPECT_TRUE(Box("txtFileBackup")->isReadOnly());
  EXPECT_TRUE(Box("txtFileBackup")->alignment() & Qt::AlignRight);
  EXPECT_FALSE(Box("txtPathMDF")->isReadOnly());
  EXPECT_FALSE(Combo()->isEditable());
}

TEST_F(BasePageTest, NameBoxTakesAtMostFifteenCharacters) {
  OpenPage();
  QTest::keyClicks(Box("txtBaseName"), "ABCDEFGHIJKLMNOPQRS");
  EXPECT_EQ(Box("txtBaseName")->text(), "ABCDEFGHIJKLMNO");
}

TEST_F(BasePageTest, ReadOnlyBackupBoxRefusesTyping) {
  OpenPage();
  QLineEdit* box = Box("txtFileBackup");
  box->setFocus();
  QTest::keyClicks(box, "xyz");
  EXPECT_EQ(box->text(), "/srv/configured/Harvix.bak");
  box->selectAll();
  EXPECT_EQ(box->selectedText(), box->text());
}

TEST_F(BasePageTest, LoadShowsConfiguredPathsAndListsDatabasesWithBaseNameSelected) {
  AppSettings().BaseName = "pubs";
  OpenPage();
  EXPECT_EQ(Box("txtPathMDF")->text(), "/srv/configured/Harvix_Data.MDF");
  EXPECT_EQ(Box("txtPathLDF")->text(), "/srv/configured/Harvix_Log.LDF");
  EXPECT_EQ(Box("txtFileBackup")->text(), "/srv/configured/Harvix.bak");
  const QStringList entries = ComboEntries();
  for (const char* name : {"master", "model", "msdb", "Northwind", "pubs", "tempdb"}) {
    EXPECT_TRUE(entries.contains(name)) << name;
  }
  EXPECT_EQ(Combo()->currentText(), "pubs");
  EXPECT_EQ(recorder_->CurrentPointer(), Pointer::kDefault);
  // Load leaves the page state alone.
  EXPECT_TRUE(BasePage().ChosenPathMDF.isEmpty());
  EXPECT_TRUE(BasePage().ChosenPathLDF.isEmpty());
  EXPECT_TRUE(BasePage().ChosenFileBackup.isEmpty());
}

TEST_F(BasePageTest, FilePickersAskWithTheirTitlesAndFilters) {
  struct PickerRow {
    const char* button;
    const char* box;
    const char* file_name;
    const char* title;
    const char* second_description;
    const char* second_pattern;
  };
  const PickerRow rows[] = {
      {"cmdPathMDF", "txtPathMDF", "", "Enter name MDF-file", "MDF", "*.mdf"},
      {"cmdPathLDF", "txtPathLDF", "", "Enter name LDF-file", "LDF", "*.LDF"},
      {"cmdFileBackup", "txtFileBackup", "Dorrel_Test_Temp_Backup.dat", "Enter name backup-file",
       "DAT", "*.dat"},
  };
  for (const PickerRow& row : rows) {
    SCOPED_TRACE(row.button);
    OpenPage();
    const QString shown = Box(row.box)->text();
    recorder_->QueueSaveFileAnswer(std::nullopt);
    Click(row.button);
    ASSERT_EQ(recorder_->save_requests.size(), 1);
    const SaveFileRequest& request = recorder_->save_requests.first();
    EXPECT_EQ(request.initial_file_name, row.file_name);
    EXPECT_EQ(request.initial_folder, shown);
    EXPECT_EQ(request.title, row.title);
    const QList<QPair<QString, QString>> types{{"All files", "*.*"},
                                               {row.second_description, row.second_pattern}};
    EXPECT_EQ(request.file_types, types);
    // Cancelled before any pick of the run: the box shows the still empty page value.
    EXPECT_TRUE(Box(row.box)->text().isEmpty());
    EXPECT_TRUE(recorder_->messages.isEmpty());
  }
}

TEST_F(BasePageTest, DataFilePickersKeepOnlyFilesThatExist) {
  const auto pair = SamplePair("Pickme");
  const QString mdf = QString::fromStdString(pair.mdf);
  const QString ldf = QString::fromStdString(pair.ldf);
  OpenPage();

  recorder_->QueueSaveFileAnswer("  " + mdf + "  ");
  Click("cmdPathMDF");
  EXPECT_EQ(Box("txtPathMDF")->text(), mdf);
  EXPECT_EQ(BasePage().ChosenPathMDF, mdf);

  // A typed name of a missing file, a folder, and a cancel all keep the earlier value.
  for (const std::optional<QString>& answer :
       {std::optional<QString>(server_->ScratchDir() + "/missing.MDF"),
        std::optional<QString>(server_->ScratchDir()), std::optional<QString>()}) {
    recorder_->QueueSaveFileAnswer(answer);
    Click("cmdPathMDF");
    EXPECT_EQ(Box("txtPathMDF")->text(), mdf);
    EXPECT_EQ(BasePage().ChosenPathMDF, mdf);
  }

  // A wildcard pattern that matches a file counts as existing, as a first-file search finds it.
  const QString pattern = server_->ScratchDir() + "/Pickme_Log.*";
  recorder_->QueueSaveFileAnswer(pattern);
  Click("cmdPathLDF");
  EXPECT_EQ(BasePage().ChosenPathLDF, pattern);
  EXPECT_EQ(Box("txtPathLDF")->text(), pattern);

  recorder_->QueueSaveFileAnswer(ldf);
  Click("cmdPathLDF");
  EXPECT_EQ(BasePage().ChosenPathLDF, ldf);
  EXPECT_TRUE(recorder_->messages.isEmpty());
}

TEST_F(BasePageTest, BackupPickerAcceptsNewFileNames) {
  OpenPage();
  const QString new_file = server_->ScratchDir() + "/new it's [1].dat";
  recorder_->QueueSaveFileAnswer(" " + new_file + " ");
  Click("cmdFileBackup");
  EXPECT_EQ(BasePage().ChosenFileBackup, new_file);
  EXPECT_EQ(Box("txtFileBackup")->text(), new_file);

  recorder_->QueueSaveFileAnswer(std::nullopt);
  Click("cmdFileBackup");
  EXPECT_EQ(BasePage().ChosenFileBackup, new_file);
  EXPECT_EQ(Box("txtFileBackup")->text(), new_file);
  ASSERT_EQ(recorder_->save_requests.size(), 2);
  // Whatever the box shows, the suggested name stays the same.
  EXPECT_EQ(recorder_->save_requests[1].initial_file_name, "Dorrel_Test_Temp_Backup.dat");
  EXPECT_EQ(recorder_->save_requests[1].initial_folder, new_file);
}

TEST_F(BasePageTest, ReopenedPageShowsConfiguredPathsWhileChosenValuesSurvive) {
  const auto pair = SamplePair("Reopen");
  const QString mdf = QString::fromStdString(pair.mdf);
  const QString backup = server_->ScratchDir() + "/reopen.bak";
  OpenPage();
  recorder_->QueueSaveFileAnswer(mdf);
  Click("cmdPathMDF");
  recorder_->QueueSaveFileAnswer(backup);
  Click("cmdFileBackup");

  OpenPage();  // another page came and went: the window is new, the page state is not
  EXPECT_EQ(Box("txtPathMDF")->text(), "/srv/configured/Harvix_Data.MDF");
  EXPECT_EQ(Box("txtFileBackup")->text(), "/srv/configured/Harvix.bak");
  EXPECT_TRUE(Box("txtBaseName")->text().isEmpty());
  EXPECT_EQ(BasePage().ChosenPathMDF, mdf);
  EXPECT_EQ(BasePage().ChosenFileBackup, backup);

  // A cancelled picker brings the earlier value back into its box.
  recorder_->QueueSaveFileAnswer(std::nullopt);
  Click("cmdPathMDF");
  EXPECT_EQ(Box("txtPathMDF")->text(), mdf);

  // Backup still uses the file picked before the switch.
  Select("pubs");
  Click("cmdBackup");
  ExpectMessage("Backup complete!", MessageIcon::kNone);
  EXPECT_TRUE(QFile::exists(backup));
}

// Through the main window: a borderless page at the top left of the client area, made anew at
// each opening while the chosen values stay.
TEST_F(BasePageTest, MainWindowOpensAFreshBorderlessPageEachTime) {
  const auto pair = SamplePair("Menu");
  const QString mdf = QString::fromStdString(pair.mdf);
  frmMDI main_window;
  main_window.show();
  main_window.mBase_Click();
  QPointer<frmBase> first = main_window.findChild<frmBase*>("frmBase");
  ASSERT_FALSE(first.isNull());
  auto* frame = qobject_cast<QMdiSubWindow*>(first->parentWidget());
  ASSERT_NE(frame, nullptr);
  EXPECT_TRUE(frame->windowFlags() & Qt::FramelessWindowHint);
  EXPECT_EQ(frame->geometry(), TwipsRect(0, 0, 11700, 7800));
  EXPECT_EQ(first->mapTo(main_window.ClientArea()->viewport(), QPoint(0, 0)), QPoint(0, 0));
  EXPECT_EQ(first->size(), TwipsRect(0, 0, 11700, 7800).size());
  EXPECT_EQ(recorder_->CurrentPointer(), Pointer::kDefault);
  EXPECT_EQ(first->findChild<QLineEdit*>("txtPathMDF")->text(), "/srv/configured/Harvix_Data.MDF");

  recorder_->QueueSaveFileAnswer(mdf);
  QTest::mouseClick(first->findChild<QPushButton*>("cmdPathMDF"), Qt::LeftButton);
  EXPECT_EQ(BasePage().ChosenPathMDF, mdf);

  main_window.mUser_Click();
  QTRY_VERIFY(first.isNull());
  main_window.mBase_Click();
  auto* second = main_window.findChild<frmBase*>("frmBase");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->findChild<QLineEdit*>("txtPathMDF")->text(), "/srv/configured/Harvix_Data.MDF");
  EXPECT_EQ(BasePage().ChosenPathMDF, mdf);
  main_window.ClientArea()->closeAllSubWindows();
}

// Pictures of the page for a look by eye; only when a folder for them is given.
TEST_F(BasePageTest, Screenshots) {
  const QString folder = qEnvironmentVariable("QUORVEL_SCREENSHOT_DIR");
  if (folder.isEmpty()) GTEST_SKIP() << "QUORVEL_SCREENSHOT_DIR not set";
  QDir().mkpath(folder);
  frmBase* page = OpenPage();
  EXPECT_TRUE(page->grab().save(folder + "/base_page_start.png"));

  const auto pair = SamplePair("Shot");
  Box("txtPathMDF")->setText(QString::fromStdString(pair.mdf));
  Box("txtPathLDF")->setText(QString::fromStdString(pair.ldf));
  Box("txtBaseName")->setText("ShotBase");
  Click("cmdAttach");
  ExpectMessage("Ok!", MessageIcon::kNone);
  Select("ShotBase");
  EXPECT_TRUE(page->grab().save(folder + "/base_page_after_attach.png"));
}

}  // namespace
}  // namespace quorvel::testing
