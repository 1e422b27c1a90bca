#include "databases/save_file_dialog.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <memory>

#include "shell/trim.h"
#include "support/recorder_ui_services.h"

namespace quorvel {
namespace {

using Pairs = QList<QPair<QString, QString>>;

QString Nul() { return QString(QChar(u'\0')); }

TEST(SaveFileTypeListTest, AddsPairsWhosePatternIsNotEmpty) {
  const QString n = Nul();
  struct Case {
    const char* label;
    QString list;
    QString expected;
  } cases[] = {
      {"the callers' two types",
       BuildFileTypeList("All files", "*.*", "MDF", "*.mdf", "", "", "", "", "", ""),
       "All files" + n + "*.*" + n + "MDF" + n + "*.mdf" + n + n},
      {"type 1 alone", BuildFileTypeList("All files", "*.*", "", "", "", "", "", "", "", ""),
       "All files" + n + "*.*" + n + n},
      {"type 1 is added even when empty", BuildFileTypeList("", "", "", "", "", "", "", "", "", ""),
       n + n + n},
      {"a description without a pattern is left out",
       BuildFileTypeList("A", "*.a", "B", "", "C", "*.c", "D", "", "E", "*.e"),
       "A" + n + "*.a" + n + "C" + n + "*.c" + n + "E" + n + "*.e" + n + n},
      {"a pattern without a description is kept",
       BuildFileTypeList("A", "*.a", "", "*.b", "", "", "", "", "", ""),
       "A" + n + "*.a" + n + n + "*.b" + n + n},
      {"all five in order",
       BuildFileTypeList("1", "*.1", "2", "*.2", "3", "*.3", "4", "*.4;*.x", "5", "*.5"),
       "1" + n + "*.1" + n + "2" + n + "*.2" + n + "3" + n + "*.3" + n + "4" + n + "*.4;*.x" + n +
           "5" + n + "*.5" + n + n},
  };
  for (const Case& c : cases) EXPECT_EQ(c.list, c.expected) << c.label;
}

TEST(SaveFileTypeListTest, ParsesBackIntoThePairsItWasBuiltFrom) {
  EXPECT_EQ(ParseFileTypeList(
                BuildFileTypeList("All files", "*.*", "DAT", "*.dat", "X", "", "", "", "", "")),
            (Pairs{{"All files", "*.*"}, {"DAT", "*.dat"}}));
  EXPECT_EQ(ParseFileTypeList(BuildFileTypeList("", "", "", "*.b", "", "", "", "", "", "")),
            (Pairs{{"", ""}, {"", "*.b"}}));
}

TEST(SaveFileValuesTest, TrimsSpacesOnly) {
  EXPECT_EQ(TrimSpaces("  a b  "), "a b");
  EXPECT_EQ(TrimSpaces("\ta\t "), "\ta\t");
  EXPECT_EQ(TrimSpaces("   "), "");
}

TEST(SaveFileValuesTest, AnswerIsCutAtItsFirstNulAndTrimmed) {
  const QString n = Nul();
  EXPECT_EQ(CleanChosenPath("  /data/x.dat  "), "/data/x.dat");
  EXPECT_EQ(CleanChosenPath("/data/x.dat" + n + "rest of the buffer"), "/data/x.dat");
  EXPECT_EQ(CleanChosenPath(n + "/data/x.dat"), "");
  EXPECT_EQ(CleanChosenPath("/a"), "/a");
  // The file buffer holds 254 characters of path; a longer answer is the dialog failing.
  const QString fits = "/" + QString(253, u'p');
  EXPECT_EQ(CleanChosenPath(fits), fits);
  EXPECT_EQ(CleanChosenPath(fits + "q"), "");
  EXPECT_EQ(CleanChosenPath(fits + "q" + n), "");
  EXPECT_EQ(CleanChosenPath(fits + n + "beyond"), fits);
}

class SaveFileFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    ASSERT_TRUE(QDir(dir_.path()).mkdir("sub folder"));
    QFile file(dir_.filePath("sub folder/x.mdf"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  }
  QString Sub() const { return QDir(dir_.filePath("sub folder")).absolutePath(); }
  QTemporaryDir dir_;
};

TEST_F(SaveFileFolderTest, StartsInTheFolderThePathBoxNames) {
  const QString current = QDir::currentPath();
  struct Case {
    QString folder;
    QString expected;
  } cases[] = {
      {Sub(), Sub()},
      {"  " + Sub() + "  ", Sub()},
      {Sub() + "/", Sub()},
      {Sub() + "/x.mdf", Sub()},            // an existing file: its folder
      {Sub() + "/not there.ldf", Sub()},    // a file to be made: its folder
      {Sub() + "/missing/x.mdf", current},  // a folder that does not exist
      {"", current},
      {"   ", current},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ResolveStartFolder(c.folder), c.expected) << c.folder.toStdString();
}

// Counts the event rounds and when they happen relative to the dialog.
class CountingRecorder : public testing::RecorderUiServices {
 public:
  bool ChooseSaveFile(const SaveFileRequest& request, QString* path) override {
    events_before_dialog = pending_event_rounds;
    return RecorderUiServices::ChooseSaveFile(request, path);
  }
  void ProcessPendingEvents() override { ++pending_event_rounds; }
  int pending_event_rounds = 0;
  int events_before_dialog = -1;
};

class SaveFileDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto recorder = std::make_unique<CountingRecorder>();
    ui_ = recorder.get();
    InstallUiServices(std::move(recorder));
  }
  void TearDown() override { testing::InstallRecorder(); }
  CountingRecorder* ui_ = nullptr;
};

TEST_F(SaveFileDialogTest, AsksTheDialogWithTheCleanedValues) {
  ui_->QueueSaveFileAnswer(std::nullopt);
  const QString long_name = "  " + QString(300, u'n') + "  ";
  const QString folder = "  " + QDir::tempPath() + "  ";
  EXPECT_EQ(ShowSaveFileDialog(long_name, folder, "Enter name backup-file", "All files", "*.*",
                               "DAT", "*.dat", "Skipped", "", "", "", "", ""),
            "");
  ASSERT_EQ(ui_->save_requests.size(), 1);
  const SaveFileRequest& request = ui_->save_requests[0];
  EXPECT_EQ(request.initial_file_name, QString(254, u'n'));
  EXPECT_EQ(request.initial_folder, QDir::tempPath());
  EXPECT_EQ(request.start_folder, QDir(QDir::tempPath()).absolutePath());
  EXPECT_EQ(request.title, "Enter name backup-file");
  EXPECT_EQ(request.file_types, (Pairs{{"All files", "*.*"}, {"DAT", "*.dat"}}));
}

TEST_F(SaveFileDialogTest, CancelGivesEmptyTextAndAChoiceComesBackTrimmed) {
  ui_->QueueSaveFileAnswer(std::nullopt);
  ui_->QueueSaveFileAnswer(QString("  /srv/backups/Dorrel_Test_Temp_Backup.dat ") + Nul() +
                           "     ");
  ui_->QueueSaveFileAnswer(QString("/b"));
  EXPECT_EQ(ShowSaveFileDialog("Dorrel_Test_Temp_Backup.dat", "", "t", "All files", "*.*"), "");
  EXPECT_EQ(ShowSaveFileDialog("Dorrel_Test_Temp_Backup.dat", "", "t", "All files", "*.*"),
            "/srv/backups/Dorrel_Test_Temp_Backup.dat");
  EXPECT_EQ(ShowSaveFileDialog("", "", "t", "All files", "*.*"), "/b");
  EXPECT_EQ(ui_->save_requests[0].initial_file_name, "Dorrel_Test_Temp_Backup.dat");
  EXPECT_EQ(ui_->save_requests[2].initial_file_name, "");
}

TEST_F(SaveFileDialogTest, HandlesWaitingEventsOnceAfterTheDialog) {
  ui_->QueueSaveFileAnswer(std::nullopt);
  (void)ShowSaveFileDialog("", "", "t", "All files", "*.*");
  EXPECT_EQ(ui_->events_before_dialog, 0);
  EXPECT_EQ(ui_->pending_event_rounds, 1);
  ui_->QueueSaveFileAnswer(QString("/x"));
  (void)ShowSaveFileDialog("", "", "t", "All files", "*.*");
  EXPECT_EQ(ui_->pending_event_rounds, 2);
}

}  // namespace
}  // namespace quorvel
