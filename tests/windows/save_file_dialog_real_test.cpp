// The save-file dialog as the program really shows it: the Qt services installed, the dialog
// driven by typing into it while it runs modally.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <functional>

#include "databases/save_file_dialog.h"
#include "shell/qt_ui_services.h"
#include "support/recorder_ui_services.h"

namespace quorvel {
namespace {

class SaveFileDialogRealTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    folder_ = QDir(dir_.path()).absolutePath();
    InstallUiServices(MakeQtUiServices());
  }
  void TearDown() override { testing::InstallRecorder(); }

  // Runs the action on the dialog once it is open; a replace question or any other box that
  // shows up instead is recorded and closed, so the test never hangs.
  void WhenDialogOpens(std::function<void(QFileDialog*)> action) {
    auto* timer = new QTimer(qApp);
    timer->setInterval(20);
    QObject::connect(timer, &QTimer::timeout, [this, timer, action] {
      QWidget* modal = QApplication::activeModalWidget();
      if (auto* box = qobject_cast<QMessageBox*>(modal)) {
        unexpected_boxes_.append(box->text());
        box->done(QMessageBox::Yes);
        return;
      }
      auto* dialog = qobject_cast<QFileDialog*>(modal);
      if (!dialog || acted_) return;
      acted_ = true;
      action(dialog);
    });
    timer->start();
    timers_.append(timer);
  }
  void StopTimers() {
    for (QTimer* timer : timers_) delete timer;
    timers_.clear();
  }

  static void TypeNameAndEnter(QFileDialog* dialog, const QString& name) {
    auto* edit = dialog->findChild<QLineEdit*>("fileNameEdit");
    ASSERT_NE(edit, nullptr);
    edit->clear();
    QTest::keyClicks(edit, name);
    QTest::keyClick(edit, Qt::Key_Return);
  }

  QString Backup(const QString& initial_name, const QString& initial_folder) {
    return ShowSaveFileDialog(initial_name, initial_folder, "Enter name backup-file", "All files",
                              "*.*", "DAT", "*.dat", "", "", "", "", "", "");
  }

  QTemporaryDir dir_;
  QString folder_;
  bool acted_ = false;
  QStringList unexpected_boxes_;
  QList<QTimer*> timers_;
};

TEST_F(SaveFileDialogRealTest, ANameWithoutExtensionComesBackWithoutOne) {
  QStringList filters_seen;
  QString title_seen, folder_seen;
  WhenDialogOpens([&](QFileDialog* dialog) {
    title_seen = dialog->windowTitle();
    folder_seen = dialog->directory().absolutePath();
    filters_seen = dialog->nameFilters();
    ASSERT_GE(filters_seen.size(), 2);
    auto* types = dialog->findChild<QComboBox*>("fileTypeCombo");
    ASSERT_NE(types, nullptr);
    EXPECT_EQ(types->currentIndex(), 0);
    dialog->selectNameFilter(filters_seen[1]);
    EXPECT_EQ(types->currentIndex(), 1);
    TypeNameAndEnter(dialog, "nightly");
  });
  // The path box names a file; the dialog starts in its folder.
  const QString answer = Backup("", "  " + folder_ + "/Harvix.bak  ");
  StopTimers();
  EXPECT_EQ(answer, folder_ + "/nightly");
  EXPECT_EQ(title_seen, "Enter name backup-file");
  EXPECT_EQ(folder_seen, folder_);
  EXPECT_EQ(filters_seen.size(), 2);
  EXPECT_TRUE(filters_seen.value(0).startsWith("All files"))
      << filters_seen.join("|").toStdString();
  EXPECT_TRUE(filters_seen.value(1).startsWith("DAT")) << filters_seen.join("|").toStdString();
  EXPECT_TRUE(unexpected_boxes_.isEmpty()) << unexpected_boxes_.join("|").toStdString();
}

TEST_F(SaveFileDialogRealTest, AnExistingFileIsTakenWithoutAReplaceQuestion) {
  QFile existing(folder_ + "/Dorrel_Test_Temp_Backup.dat");
  ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
  existing.close();
  QString name_seen;
  WhenDialogOpens([&](QFileDialog* dialog) {
    auto* edit = dialog->findChild<QLineEdit*>("fileNameEdit");
    ASSERT_NE(edit, nullptr);
    name_seen = edit->text();
    QTest::keyClick(edit, Qt::Key_Return);
  });
  // The path box names another file: its folder, and still the initial name in the field.
  const QString answer = Backup("Dorrel_Test_Temp_Backup.dat", folder_ + "/Harvix.bak");
  StopTimers();
  EXPECT_EQ(name_seen, "Dorrel_Test_Temp_Backup.dat");
  EXPECT_EQ(answer, folder_ + "/Dorrel_Test_Temp_Backup.dat");
  EXPECT_TRUE(unexpected_boxes_.isEmpty()) << unexpected_boxes_.join("|").toStdString();
}

TEST_F(SaveFileDialogRealTest, CancelGivesEmptyTextAndAMissingFolderStartsInTheCurrentOne) {
  QString folder_seen;
  WhenDialogOpens([&](QFileDialog* dialog) {
    folder_seen = dialog->directory().absolutePath();
    dialog->reject();
  });
  EXPECT_EQ(Backup("x.dat", folder_ + "/missing/x.bak"), "");
  StopTimers();
  EXPECT_EQ(folder_seen, QDir::currentPath());
}

}  // namespace
}  // namespace quorvel
