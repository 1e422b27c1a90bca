// The login window driven with real key and mouse events against an in-process test server.
#include "shell/login_window.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QTemporaryDir>
#include <QTest>
#include <functional>
#include <memory>

#include "shell/app_settings.h"
#include "shell/controls.h"
#include "shell/main_window.h"
#include "shell/server_connection.h"
#include "shell/twips.h"
#include "support/qstring_print.h"
#include "support/recorder_ui_services.h"
#include "support/server_fixture.h"

namespace quorvel {
namespace {

using testing::InProcessServer;
using testing::RecorderUiServices;

const char kSaPassword[] = "Orvel;7 pass";
const char kLoginRefused[] = "Invalid Admin Name or Password or Server , try again!";

quorvel_testserver::ServerOptions ServerWithPassword() {
  quorvel_testserver::ServerOptions options;
  options.sa_password = kSaPassword;
  return options;
}

class LoginWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ResetProgramState();
    recorder_ = &testing::InstallRecorder();
    ASSERT_TRUE(settings_dir_.isValid());
    SetProgramFolderForTest(settings_dir_.path());
  }

  void TearDown() override {
    window_.reset();
    testing::ResetProgramState();
    SetProgramFolderForTest(QString());
  }

  void WriteSettings(const QString& text) {
    QFile file(settings_dir_.filePath(QStringLiteral("Quorvel.ini")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text.toUtf8());
  }

  // Settings that reach the test server with the right password.
  void WriteServerSettings() {
    WriteSettings(QStringLiteral("[Settings]\r\nServerName=%1\r\nAdminLogin=sa\r\n"
                                 "AdminPassword=%2\r\n")
                      .arg(server_.DataSource(), QString::fromLatin1(kSaPassword)));
  }

  frmLogin& Open() {
    window_ = std::make_unique<frmLogin>();
    window_->Load();
    window_->show();
    EXPECT_TRUE(QTest::qWaitForWindowActive(window_.get()));
    return *window_;
  }

  template <typename T = QWidget>
  T* Child(const char* name) {
    T* child = window_->findChild<T*>(QLatin1String(name));
    EXPECT_NE(child, nullptr) << name;
    return child;
  }

  QLineEdit* Box(const char* name) { return Child<QLineEdit>(name); }

  // Keys go where a person's typing goes: to the widget with the focus.
  static void Press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QWidget* focus = QApplication::focusWidget();
    ASSERT_NE(focus, nullptr);
    QTest::keyClick(focus, key, modifiers);
  }

  static QString FocusName() {
    QWidget* focus = QApplication::focusWidget();
    return focus ? focus->objectName() : QStringLiteral("<none>");
  }

  bool LoggedIn() const {
    return window_->LoginSucceeded && window_->LoadedMainWindow() &&
           window_->LoadedMainWindow()->isVisible() && !window_->isVisible();
  }

  QTemporaryDir settings_dir_;
  InProcessServer server_{ServerWithPassword()};
  RecorderUiServices* recorder_ = nullptr;
  std::unique_ptr<frmLogin> window_;
};

TEST_F(LoginWindowTest, LayoutFollowsTheTwipsTable) {
  frmLogin& window = Open();
  EXPECT_EQ(window.objectName(), "frmLogin");
  EXPECT_EQ(window.windowTitle(), "Login");
  // Fixed dialog frame: the client area cannot change size and has no minimize or maximize.
  EXPECT_EQ(window.size(), QSize(TwipsToPixels(3915), TwipsToPixels(1920)));
  EXPECT_EQ(window.minimumSize(), window.maximumSize());
  EXPECT_FALSE(window.windowFlags() & Qt::WindowMinimizeButtonHint);
  EXPECT_FALSE(window.windowFlags() & Qt::WindowMaximizeButtonHint);
  EXPECT_TRUE(window.windowFlags() & Qt::WindowCloseButtonHint);
  const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
  const QRect frame = window.frameGeometry();
  EXPECT_LE(std::abs((frame.left() - screen.left()) - (screen.right() - frame.right())), 1);
  EXPECT_LE(std::abs((frame.top() - screen.top()) - (screen.bottom() - frame.bottom())), 1);
  EXPECT_EQ(window.font().family(), "Arial");
  EXPECT_DOUBLE_EQ(window.font().pointSizeF(), 9.75);

  struct Expected {
    const char* name;
    QString text;
    QRect twips;
  };
  const Expected boxes[] = {
      {"txtAdminName", "sa", {1530, 135, 2325, 345}},   {"txtPassword", "", {1530, 547, 2325, 360}},
      {"txtServer", "(local)", {1545, 960, 2325, 345}}, {"cmdOK", "OK", {495, 1380, 1140, 390}},
      {"cmdCancel", "Cancel", {2340, 1380, 1140, 390}},
  };
  for (const Expected& expected : boxes) {
    SCOPED_TRACE(expected.name);
    QWidget* widget = Child(expected.name);
    ASSERT_NE(widget, nullptr);
    const QRect& t = expected.twips;
    EXPECT_EQ(widget->geometry(), TwipsRect(t.x(), t.y(), t.width(), t.height()));
  }
  for (const char* name : {"cmdOK", "cmdCancel"}) {
    auto* button = Child<QPushButton>(name);
    EXPECT_TRUE(button->font().bold()) << name;
    EXPECT_FALSE(button->isDefault()) << name;
  }
  EXPECT_EQ(Child<QPushButton>("cmdOK")->text(), "OK");
  EXPECT_EQ(Child<QPushButton>("cmdCancel")->text(), "Cancel");

  QLineEdit* password = Box("txtPassword");
  EXPECT_EQ(password->echoMode(), QLineEdit::Password);
  EXPECT_EQ(password->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr, password),
            '*');

  const QList<QLabel*> labels = window.findChildren<QLabel*>(QStringLiteral("lblLabels"));
  ASSERT_EQ(labels.size(), 3);
  const struct {
    QString caption;
    QRect twips;
    const char* buddy;
  } expected_labels[] = {
      {"&Admin Name:", {105, 150, 1320, 270}, "txtAdminName"},
      {"&Password:", {105, 555, 1320, 270}, "txtPassword"},
      {"&Server:", {120, 975, 1320, 270}, "txtServer"},
  };
  for (QLabel* label : labels) {
    const int index = ControlIndex(label);
    ASSERT_TRUE(index >= 0 && index < 3);
    const auto& e = expected_labels[index];
    EXPECT_EQ(label->text(), e.caption);
    EXPECT_EQ(label->geometry(),
              TwipsRect(e.twips.x(), e.twips.y(), e.twips.width(), e.twips.height()));
    ASSERT_NE(label->buddy(), nullptr);
    EXPECT_EQ(label->buddy()->objectName(), e.buddy);
  }
}

TEST_F(LoginWindowTest, LoadPreparesTheKeyboardAndPrefillsFromTheSettings) {
  struct Case {
    const char* what;
    QString file;  // empty: no settings file
    QString admin, password, server;
  };
  const Case cases[] = {
      {"no settings file", QString(), "sa", "", "(local)"},
      {"settings file", "[Settings]\nServerName=dbhost,1433\nAdminLogin=admin\nAdminPassword=pw",
       "admin", "pw", "dbhost,1433"},
      {"null password", "[Settings]\nAdminPassword=NuLl", "sa", "", "(local)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QFile::remove(settings_dir_.filePath(QStringLiteral("Quorvel.ini")));
    if (!c.file.isEmpty()) WriteSettings(c.file);
    recorder_->Clear();
    frmLogin& window = Open();
    EXPECT_EQ(recorder_->caps_lock_calls, QList<bool>{false});
    EXPECT_EQ(recorder_->layout_calls, 1);
    EXPECT_EQ(Box("txtAdminName")->text(), c.admin);
    EXPECT_EQ(Box("txtPassword")->text(), c.password);
    EXPECT_EQ(Box("txtServer")->text(), c.server);
    EXPECT_FALSE(window.LoginSucceeded);
    EXPECT_EQ(FocusName(), "txtAdminName");
    EXPECT_TRUE(recorder_->messages.isEmpty());
    window_.reset();
  }
}

TEST_F(LoginWindowTest, TabVisitsAdminPasswordOkCancelServerAndShiftTabGoesBack) {
  Open();
  const QStringList forward = {"txtPassword", "cmdOK", "cmdCancel", "txtServer", "txtAdminName"};
  for (const QString& next : forward) {
    Press(Qt::Key_Tab);
    EXPECT_EQ(FocusName(), next);
  }
  Press(Qt::Key_Backtab, Qt::ShiftModifier);
  EXPECT_EQ(FocusName(), "txtServer");
  Press(Qt::Key_Backtab, Qt::ShiftModifier);
  EXPECT_EQ(FocusName(), "cmdCancel");
  EXPECT_EQ(recorder_->end_process_calls, 0);
  EXPECT_EQ(server_->ClientSessionCount(), 0);
}

TEST_F(LoginWindowTest, AccessKeysMoveTheFocusToTheirBoxes) {
  Open();
  const struct {
    Qt::Key key;
    const char* focus;
  } cases[] = {{Qt::Key_S, "txtServer"}, {Qt::Key_P, "txtPassword"}, {Qt::Key_A, "txtAdminName"}};
  for (const auto& c : cases) {
    Press(c.key, Qt::AltModifier);
    EXPECT_EQ(FocusName(), c.focus);
  }
}

TEST_F(LoginWindowTest, EnterChainStopsOnOkAndAFourthEnterLogsIn) {
  WriteServerSettings();
  Open();
  // Modifiers held with Enter do not change where it goes; the keypad Enter counts too.
  Press(Qt::Key_Return, Qt::ShiftModifier);
  EXPECT_EQ(FocusName(), "txtPassword");
  Press(Qt::Key_Enter, Qt::KeypadModifier);
  EXPECT_EQ(FocusName(), "txtServer");
  Press(Qt::Key_Return, Qt::ControlModifier);
  EXPECT_EQ(FocusName(), "cmdOK");
  EXPECT_FALSE(window_->LoginSucceeded);
  EXPECT_EQ(ServerConnection(), nullptr);
  EXPECT_TRUE(recorder_->messages.isEmpty());
  EXPECT_EQ(server_->ClientSessionCount(), 0);

  Press(Qt::Key_Return);
  EXPECT_TRUE(LoggedIn());
  EXPECT_TRUE(recorder_->messages.isEmpty());
  EXPECT_EQ(server_->ClientSessionCount(), 1);
}

TEST_F(LoginWindowTest, OkLogsInWithTrimmedValuesAndTheBoxesKeepTheirSpaces) {
  Open();
  const QString server = QStringLiteral("  %1 ").arg(server_.DataSource());
  const QString password = QStringLiteral(" %1  ").arg(QString::fromLatin1(kSaPassword));
  // Typed over whatever the boxes hold, spaces and all.
  for (const auto& [name, text] :
       {std::pair{"txtAdminName", QStringLiteral("  sa  ")}, std::pair{"txtPassword", password},
        std::pair{"txtServer", server}}) {
    QTest::mouseClick(Box(name), Qt::LeftButton);
    QTest::keyClick(Box(name), Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(Box(name), text);
  }
  QTest::mouseClick(Child("cmdOK"), Qt::LeftButton);

  ASSERT_TRUE(LoggedIn()) << (recorder_->messages.isEmpty()
                                  ? std::string("no message")
                                  : recorder_->messages.first().text.toStdString());
  EXPECT_EQ(AppSettings().AdminLogin, "sa");
  EXPECT_EQ(AppSettings().AdminPassword, kSaPassword);
  EXPECT_EQ(AppSettings().ServerName, server_.DataSource());
  EXPECT_EQ(Box("txtAdminName")->text(), "  sa  ");
  EXPECT_EQ(Box("txtPassword")->text(), password);
  EXPECT_EQ(Box("txtServer")->text(), server);
  // Hourglass while connecting, the arrow once the main window is up.
  ASSERT_FALSE(recorder_->pointer_changes.isEmpty());
  EXPECT_EQ(recorder_->pointer_changes.first(), Pointer::kHourglass);
  EXPECT_EQ(recorder_->CurrentPointer(), Pointer::kDefault);

  // The program goes on with the main window alone; closing the login window again ends
  // nothing.
  frmMDI* main_window = window_->LoadedMainWindow();
  EXPECT_TRUE(main_window->windowTitle().startsWith("Quorvel (ver."));
  window_->close();
  EXPECT_EQ(recorder_->end_process_calls, 0);
  EXPECT_TRUE(main_window->isVisible());
  for (QWidget* top : QApplication::topLevelWidgets()) {
    if (top->isVisible()) {
      EXPECT_EQ(top, main_window) << top->objectName().toStdString();
    }
  }
}

TEST_F(LoginWindowTest, WrongPasswordShowsBothBoxesSelectsTheAdminNameAndASecondTryWorks) {
  WriteServerSettings();
  Open();
  QLineEdit* password = Box("txtPassword");
  QTest::mouseClick(password, Qt::LeftButton);
  QTest::keyClick(password, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClicks(password, QStringLiteral("wrong"));
  // Focus elsewhere first, so the refusal has to bring it back.
  QTest::mouseClick(Box("txtServer"), Qt::LeftButton);
  recorder_->on_message = [](const testing::RecordedMessage& message) {
    EXPECT_EQ(message.pointer_while_shown, Pointer::kHourglass) << message.text.toStdString();
  };
  QTest::mouseClick(Child("cmdOK"), Qt::LeftButton);

  ASSERT_EQ(recorder_->messages.size(), 2);
  const testing::RecordedMessage& error = recorder_->messages[0];
  EXPECT_TRUE(error.text.startsWith("Error: 18456\r\n")) << error.text.toStdString();
  EXPECT_TRUE(error.text.contains("Login failed for user 'sa'.")) << error.text.toStdString();
  EXPECT_EQ(error.caption, "Quorvel");
  EXPECT_EQ(error.icon, MessageIcon::kStop);
  const testing::RecordedMessage& refusal = recorder_->messages[1];
  EXPECT_EQ(refusal.text, kLoginRefused);
  EXPECT_EQ(refusal.caption, "Login");
  EXPECT_EQ(refusal.icon, MessageIcon::kNone);

  EXPECT_EQ(FocusName(), "txtAdminName");
  QLineEdit* admin = Box("txtAdminName");
  EXPECT_TRUE(QTest::qWaitFor([&] { return admin->selectedText() == admin->text(); }));
  EXPECT_EQ(admin->selectedText(), admin->text());
  EXPECT_EQ(admin->cursorPosition(), admin->text().size());
  EXPECT_EQ(password->text(), "wrong");
  EXPECT_EQ(recorder_->CurrentPointer(), Pointer::kDefault);
  EXPECT_FALSE(window_->LoginSucceeded);
  EXPECT_TRUE(window_->isVisible());
  EXPECT_EQ(recorder_->end_process_calls, 0);
  EXPECT_EQ(server_->ClientSessionCount(), 0);

  recorder_->on_message = nullptr;
  recorder_->Clear();
  password->setText(QString::fromLatin1(kSaPassword));
  QTest::mouseClick(Child("cmdOK"), Qt::LeftButton);
  EXPECT_TRUE(LoggedIn());
  EXPECT_TRUE(recorder_->messages.isEmpty());
}

TEST_F(LoginWindowTest, EscapeCancelAndCloseEndTheProcessWithNoConnectionLeft) {
  WriteServerSettings();
  const struct {
    const char* what;
    std::function<void()> act;
  } cases[] = {
      {"Escape in a box", [] { Press(Qt::Key_Escape); }},
      {"Escape on OK",
       [this] {
         Child("cmdOK")->setFocus();
         Press(Qt::Key_Escape);
       }},
      {"Cancel clicked", [this] { QTest::mouseClick(Child("cmdCancel"), Qt::LeftButton); }},
      {"Enter on Cancel",
       [this] {
         Child("cmdCancel")->setFocus();
         Press(Qt::Key_Return);
       }},
      {"Space on Cancel",
       [this] {
         Child("cmdCancel")->setFocus();
         Press(Qt::Key_Space);
       }},
      {"close command", [this] { window_->close(); }},
      {"after a failed try",
       [this] {
         Box("txtPassword")->setText(QStringLiteral("wrong"));
         QTest::mouseClick(Child("cmdOK"), Qt::LeftButton);
         QTest::mouseClick(Child("cmdCancel"), Qt::LeftButton);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Open();
    recorder_->Clear();
    c.act();
    EXPECT_EQ(recorder_->end_process_calls, 1);
    EXPECT_FALSE(window_->LoginSucceeded);
    EXPECT_FALSE(window_->isVisible());
    EXPECT_EQ(window_->LoadedMainWindow(), nullptr);
    EXPECT_TRUE(QTest::qWaitFor([this] { return server_->ClientSessionCount() == 0; }));
    window_.reset();
    ResetServerConnectionForTest();
  }
}

}  // namespace
}  // namespace quorvel
