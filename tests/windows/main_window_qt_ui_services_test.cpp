// The production user-interface services (message box, pointer, save dialog, posted keys),
// driven under offscreen: each modal window is answered by a timer while it is open.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QScreen>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <functional>
#include <memory>

#include "shell/qt_ui_services.h"
#include "support/recorder_ui_services.h"

namespace quorvel {
namespace {

class QtUiServicesTest : public ::testing::Test {
 protected:
  void SetUp() override { services_ = MakeQtUiServices(); }
  void TearDown() override {
    services_->SetPointer(Pointer::kDefault);
    testing::InstallRecorder();
  }

  // Runs the handler on the modal window once it is open; fails the test if none opens.
  static void WhenModalOpens(std::function<void(QWidget*)> handler) {
    auto* timer = new QTimer(qApp);
    timer->setInterval(20);
    auto started = std::make_shared<QElapsedTimer>();
    started->start();
    QObject::connect(timer, &QTimer::timeout, [timer, handler, started] {
      QWidget* modal = QApplication::activeModalWidget();
      if (!modal && started->elapsed() < 5000) return;
      timer->stop();
      timer->deleteLater();
      if (!modal) {
        ADD_FAILURE() << "no modal window opened";
        return;
      }
      handler(modal);
    });
    timer->start();
  }

  std::unique_ptr<UiServices> services_;
};

TEST_F(QtUiServicesTest, MessageBoxHasTheCaptionTheIconAndOneOkButton) {
  const struct {
    MessageIcon icon;
    QMessageBox::Icon qt_icon;
  } cases[] = {{MessageIcon::kNone, QMessageBox::NoIcon},
               {MessageIcon::kStop, QMessageBox::Critical},
               {MessageIcon::kExclamation, QMessageBox::Warning},
               {MessageIcon::kInformation, QMessageBox::Information}};
  for (const auto& c : cases) {
    bool seen = false;
    WhenModalOpens([&](QWidget* modal) {
      auto* box = qobject_cast<QMessageBox*>(modal);
      ASSERT_NE(box, nullptr);
      seen = true;
      EXPECT_EQ(box->windowTitle().toStdString(), "Quorvel");
      EXPECT_EQ(box->text().toStdString(), "Error N 5\nline two");
      EXPECT_EQ(box->icon(), c.qt_icon);
      const QList<QAbstractButton*> buttons = box->buttons();
      ASSERT_EQ(buttons.size(), 1);
      EXPECT_EQ(box->standardButton(buttons.first()), QMessageBox::Ok);
      // Closing a box never counts as closing the program's last window.
      EXPECT_FALSE(box->testAttribute(Qt::WA_QuitOnClose));
      QTest::keyClick(box, Qt::Key_Return);
    });
    services_->ShowMessage(QStringLiteral("Error N 5\r\nline two"), QStringLiteral("Quorvel"),
                           c.icon);
    EXPECT_TRUE(seen);
  }
}

// However long the text, the box fits the screen, its OK button in sight; a text that fits is
// shown whole.
TEST_F(QtUiServicesTest, AMessageBoxIsNeverTallerThanTheScreen) {
  QStringList many_lines;
  for (int i = 0; i < 2000; ++i) many_lines << QStringLiteral("error %1 of a flood").arg(i);
  const struct {
    QString text;
    bool whole;
  } cases[] = {
      {many_lines.join("\r\n"), false},
      {QString(400'000, QLatin1Char('x')), false},
      {QString("word ").repeated(80'000), false},
      {many_lines.mid(0, 21).join("\r\n"), true},
  };
  const int screen_height = QGuiApplication::primaryScreen()->availableGeometry().height();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.left(40).toStdString());
    bool seen = false;
    WhenModalOpens([&](QWidget* modal) {
      auto* box = qobject_cast<QMessageBox*>(modal);
      ASSERT_NE(box, nullptr);
      seen = true;
      EXPECT_LE(box->frameGeometry().height(), screen_height);
      EXPECT_LE(box->height(), screen_height);
      const QString shown = box->text();
      if (c.whole) {
        EXPECT_EQ(shown, QString(c.text).replace("\r\n", "\n"));
      } else {
        EXPECT_TRUE(shown.endsWith(QStringLiteral("\n\u2026"))) << shown.right(20).toStdString();
        EXPECT_TRUE(QString(c.text).replace("\r\n", "\n").startsWith(shown.chopped(2)));
      }
      QTest::keyClick(box, Qt::Key_Return);
    });
    QElapsedTimer timer;
    timer.start();
    services_->ShowMessage(c.text, QStringLiteral("Quorvel"), MessageIcon::kExclamation);
    EXPECT_TRUE(seen);
    EXPECT_LT(timer.elapsed(), 20'000);
  }
}

TEST_F(QtUiServicesTest, TheWindowABoxCameFromHasTheKeyboardAgainWhenTheBoxReturns) {
  QWidget window;
  auto* box = new QLineEdit(QStringLiteral("some text"), &window);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  WhenModalOpens([](QWidget* modal) { QTest::keyClick(modal, Qt::Key_Return); });
  services_->ShowMessage(QStringLiteral("refused"), QStringLiteral("Login"), MessageIcon::kNone);
  // What a refusal does next, before any event is handled: focus the box and select its text.
  EXPECT_EQ(QApplication::activeWindow(), &window);
  box->setFocus();
  EXPECT_EQ(QApplication::focusWidget(), box);
  services_->PostKeys({PostedKey::kHome, PostedKey::kShiftEnd});
  EXPECT_TRUE(QTest::qWaitFor([&] { return box->selectedText() == box->text(); }));
}

TEST_F(QtUiServicesTest, PointerIsOneOverrideAtMost) {
  ASSERT_EQ(QApplication::overrideCursor(), nullptr);
  services_->SetPointer(Pointer::kHourglass);
  services_->SetPointer(Pointer::kHourglass);
  ASSERT_NE(QApplication::overrideCursor(), nullptr);
  EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::WaitCursor);
  EXPECT_EQ(services_->CurrentPointer(), Pointer::kHourglass);
  services_->SetPointer(Pointer::kDefault);
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
  services_->SetPointer(Pointer::kDefault);
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
  EXPECT_EQ(services_->CurrentPointer(), Pointer::kDefault);
}

TEST_F(QtUiServicesTest, PostedKeysSelectTheFocusedTextOnceTheHandlerReturns) {
  QWidget window;
  auto* box = new QLineEdit(QStringLiteral("some text"), &window);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  box->setFocus();
  box->setCursorPosition(4);
  services_->PostKeys({PostedKey::kHome, PostedKey::kShiftEnd});
  EXPECT_EQ(box->selectedText(), QString()) << "the keys are queued, not sent";
  EXPECT_TRUE(QTest::qWaitFor([&] { return box->selectedText() == box->text(); }));
  EXPECT_EQ(box->cursorPosition(), box->text().size());
}

TEST_F(QtUiServicesTest, FilterPatternsAsQtReadsThem) {
  EXPECT_EQ(QtFilterPatterns("*.*").toStdString(), "*");
  EXPECT_EQ(QtFilterPatterns("*.mdf").toStdString(), "*.mdf");
  EXPECT_EQ(QtFilterPatterns("*.mdf;*.ndf").toStdString(), "*.mdf *.ndf");
}

class SaveDialogTest : public QtUiServicesTest {
 protected:
  SaveFileRequest Request(const QString& file_name = {}) {
    SaveFileRequest request;
    request.initial_file_name = file_name;
    request.initial_folder = folder_.path();
    request.start_folder = folder_.path();
    request.title = QStringLiteral("Enter name backup-file");
    request.file_types = {{QStringLiteral("All files"), QStringLiteral("*.*")},
                          {QStringLiteral("DAT"), QStringLiteral("*.dat")}};
    return request;
  }

  // Opens the dialog through the service, lets the handler act on it, returns the answer.
  std::optional<QString> Choose(const SaveFileRequest& request,
                                std::function<void(QFileDialog*)> act) {
    WhenModalOpens([act](QWidget* modal) {
      auto* dialog = qobject_cast<QFileDialog*>(modal);
      ASSERT_NE(dialog, nullptr);
      act(dialog);
    });
    QString path;
    if (!services_->ChooseSaveFile(request, &path)) return std::nullopt;
    return path;
  }

  static void TypeAndAccept(QFileDialog* dialog, const QString& name) {
    auto* edit = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    ASSERT_NE(edit, nullptr);
    edit->setText(name);
    QTest::keyClick(edit, Qt::Key_Return);
    // A question about replacing a file would be a second modal window.
    QTest::qWait(50);
    QWidget* still_open = QApplication::activeModalWidget();
    if (still_open) {
      ADD_FAILURE() << "a window stayed open: " << still_open->windowTitle().toStdString();
      still_open->close();
      if (QApplication::activeModalWidget()) QApplication::activeModalWidget()->close();
    }
  }

  QTemporaryDir folder_;
};

TEST_F(SaveDialogTest, OpensAsASaveDialogWithAllFilesSelectedAndTheInitialName) {
  std::unique_ptr<QFileDialog> dialog = MakeSaveFileDialog(Request("Dorrel_Test_Temp_Backup.dat"));
  EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptSave);
  EXPECT_TRUE(dialog->testOption(QFileDialog::DontUseNativeDialog));
  EXPECT_TRUE(dialog->testOption(QFileDialog::DontConfirmOverwrite));
  EXPECT_EQ(dialog->defaultSuffix(), QString());
  EXPECT_EQ(dialog->windowTitle().toStdString(), "Enter name backup-file");
  EXPECT_EQ(dialog->nameFilters(), QStringList({"All files (*)", "DAT (*.dat)"}));
  // Only the descriptions show, as in the platform's own dialog.
  EXPECT_EQ(dialog->selectedNameFilter().toStdString(), "All files");
  EXPECT_EQ(QDir(dialog->directory()).canonicalPath(), QDir(folder_.path()).canonicalPath());
  auto* edit = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
  ASSERT_NE(edit, nullptr);
  EXPECT_EQ(edit->text().toStdString(), "Dorrel_Test_Temp_Backup.dat");
  EXPECT_EQ(dialog->parentWidget(), nullptr);
}

TEST_F(SaveDialogTest, AnswersAsTheCallersExpect) {
  const QString existing = folder_.filePath("old.dat");
  {
    QFile file(existing);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  }
  struct Case {
    const char* what;
    QString typed;
    bool select_dat;
    std::optional<QString> expected;
  };
  const Case cases[] = {
      {"accepting the initial name", QString(), false,
       QDir::toNativeSeparators(folder_.filePath("Dorrel_Test_Temp_Backup.dat"))},
      {"an existing file, without a question", existing, false, existing},
      {"no extension added, DAT selected", folder_.filePath("plain"), true,
       folder_.filePath("plain")},
      {"a folder that does not exist", "/nonexistent-quorvel/x.bak", false,
       QStringLiteral("/nonexistent-quorvel/x.bak")},
      {"a path longer than 254 characters", "/" + QString(130, 'a') + "/" + QString(130, 'b'),
       false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<QString> answer =
        Choose(Request("Dorrel_Test_Temp_Backup.dat"), [&](QFileDialog* dialog) {
          if (c.select_dat) dialog->selectNameFilter(QStringLiteral("DAT (*.dat)"));
          auto* edit = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
          TypeAndAccept(dialog, c.typed.isEmpty() ? edit->text() : c.typed);
        });
    ASSERT_EQ(answer.has_value(), c.expected.has_value());
    if (answer) {
      EXPECT_EQ(answer->toStdString(), c.expected->toStdString());
    }
  }
}

TEST_F(SaveDialogTest, CancelAnswersNothing) {
  const std::optional<QString> answer =
      Choose(Request(), [](QFileDialog* dialog) { QTest::keyClick(dialog, Qt::Key_Escape); });
  EXPECT_FALSE(answer.has_value());
}

}  // namespace
}  // namespace quorvel
