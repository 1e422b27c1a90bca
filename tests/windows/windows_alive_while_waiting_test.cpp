// While the server works on a statement or on the open, the windows paint, but what the user
// types or clicks meanwhile does nothing, then or afterwards: the outcome and the focus are those
// of the same request answered at once.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QLineEdit>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <functional>
#include <memory>
#include <string>

#include "shell/app_settings.h"
#include "shell/login_window.h"
#include "shell/main_window.h"
#include "support/qstring_print.h"
#include "support/recorder_ui_services.h"
#include "support/server_fixture.h"
#include "support/stalling_relay.h"

namespace quorvel {
namespace {

using testing::InProcessServer;
using testing::RecorderUiServices;

constexpr int kServerTakesMs = 1500;

// Counts the paint events a widget gets.
class PaintCounter : public QObject {
 public:
  explicit PaintCounter(QWidget* widget) { widget->installEventFilter(this); }
  int paints = 0;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) ++paints;
    return false;
  }
};

// Runs what the user tries while the request is under way: `during` a while after the request
// starts, from inside its wait, then `check` later in the same wait. A request that does not wait
// alive runs neither until it has returned.
class WhileTheServerWorks {
 public:
  WhileTheServerWorks(std::function<void()> during, std::function<void()> check) {
    QTimer::singleShot(300, [this, during] {
      during_ran_inside = !request_returned;
      during();
    });
    QTimer::singleShot(800, [this, check] {
      check_ran_inside = !request_returned;
      check();
    });
  }
  void RequestReturned() { request_returned = true; }

  bool request_returned = false;
  bool during_ran_inside = false;
  bool check_ran_inside = false;
};

struct Outcome {
  QStringList messages;
  QString focus;
  QStringList pages;
  int creates = 0;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

void PrintTo(const Outcome& outcome, std::ostream* out) {
  *out << "messages [" << outcome.messages.join(" | ").toStdString() << "] focus "
       << outcome.focus.toStdString() << " pages [" << outcome.pages.join(",").toStdString()
       << "] creates " << outcome.creates;
}

QString FocusName() {
  QWidget* focus = QApplication::focusWidget();
  return focus ? focus->objectName() : QStringLiteral("<none>");
}

class WindowsAliveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ResetProgramState();
    recorder_ = &testing::InstallRecorder();
  }
  void TearDown() override {
    window_.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    testing::ResetProgramState();
    // Here rather than at a test's end, which a failed ASSERT skips.
    SetProgramFolderForTest(QString());
  }

  QStringList Messages() const {
    QStringList texts;
    for (const testing::RecordedMessage& message : recorder_->messages) texts.append(message.text);
    return texts;
  }

  QStringList OpenPages() const {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QStringList pages;
    for (QMdiSubWindow* frame : window_->ClientArea()->subWindowList()) {
      if (frame->widget()) pages.append(frame->widget()->objectName());
    }
    return pages;
  }

  // Signs in, opens the User page and presses Enter on Create User with a new login; when
  // `slow`, the server takes its time over sp_addlogin and the user tries Alt+B, Enter and a
  // click on the button meanwhile.
  Outcome CreateUser(InProcessServer& server, const QString& login, bool slow) {
    EXPECT_TRUE(testing::ConnectTo(server));
    window_ = std::make_unique<frmMDI>();
    window_->Load();
    window_->show();
    EXPECT_TRUE(QTest::qWaitForWindowActive(window_.get()));
    QTest::keyClick(window_.get(), Qt::Key_U, Qt::AltModifier);
    QWidget* page = window_->ClientArea()->findChild<QWidget*>(QStringLiteral("frmUser"));
    EXPECT_NE(page, nullptr);
    if (!page) return {};
    page->findChild<QLineEdit*>(QStringLiteral("txtUserLogin"))->setText(login);
    auto* create = page->findChild<QPushButton*>(QStringLiteral("cmdCreateUser"));
    create->setFocus(Qt::TabFocusReason);
    recorder_->Clear();
    server.server()->ClearStatementLog();
    if (slow) server.server()->InjectFault(testing::DelayFault("sp_addlogin", kServerTakesMs));

    std::unique_ptr<WhileTheServerWorks> user;
    PaintCounter painted(page);
    Pointer pointer_meanwhile = Pointer::kDefault;
    if (slow) {
      user = std::make_unique<WhileTheServerWorks>(
          [&] {
            pointer_meanwhile = recorder_->CurrentPointer();
            painted.paints = 0;
            page->update();
            QTest::keyClick(window_.get(), Qt::Key_B, Qt::AltModifier);
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
            QTest::mouseClick(create, Qt::LeftButton);
          },
          [&] { EXPECT_GT(painted.paints, 0) << "the page did not repaint while waiting"; });
    }
    QTest::keyClick(create, Qt::Key_Return);
    if (user) {
      user->RequestReturned();
      EXPECT_TRUE(user->during_ran_inside) << "the windows were frozen while the server worked";
      EXPECT_TRUE(user->check_ran_inside);
      EXPECT_EQ(pointer_meanwhile, Pointer::kHourglass);
    }
    // Nothing typed meanwhile comes afterwards either.
    QTest::qWait(500);
    Outcome outcome{Messages(), FocusName(), OpenPages()};
    const std::vector<std::string> log = server.server()->StatementLog();
    outcome.creates = static_cast<int>(std::count_if(log.begin(), log.end(), [](const auto& s) {
      return s.find("sp_addlogin") != std::string::npos;
    }));
    window_.reset();
    testing::ResetProgramState();
    return outcome;
  }

  RecorderUiServices* recorder_ = nullptr;
  std::unique_ptr<frmMDI> window_;
};

TEST_F(WindowsAliveTest, InputDuringASlowStatementIsDroppedAndTheOutcomeIsTheSame) {
  InProcessServer at_once;
  const Outcome expected = CreateUser(at_once, QStringLiteral("quick_login"), false);
  ASSERT_EQ(expected.messages, QStringList{QStringLiteral("Ok!")});
  ASSERT_EQ(expected.creates, 1);

  InProcessServer slow;
  const Outcome outcome = CreateUser(slow, QStringLiteral("quick_login"), true);
  EXPECT_EQ(outcome, expected);
}

// The login window's open: it paints while the server is slow to answer, Escape (which would end
// the program) and typing do nothing, and the login then succeeds as usual.
TEST_F(WindowsAliveTest, TheLoginWindowStaysAliveWhileTheOpenWaits) {
  InProcessServer server;
  testing::StallingRelay relay(server.port());
  relay.HoldAnswers(std::chrono::milliseconds(kServerTakesMs / 3));
  QTemporaryDir folder;
  SetProgramFolderForTest(folder.path());
  QFile ini(folder.filePath(QStringLiteral("Quorvel.ini")));
  ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
  ini.write(QStringLiteral("[Settings]\r\nServerName=%1\r\nAdminLogin=sa\r\n")
                .arg(relay.DataSource())
                .toUtf8());
  ini.close();
  frmLogin login;
  login.Load();
  login.show();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&login));
  auto* admin = login.findChild<QLineEdit*>(QStringLiteral("txtAdminName"));
  auto* ok = login.findChild<QPushButton*>(QStringLiteral("cmdOK"));
  ok->setFocus(Qt::TabFocusReason);
  recorder_->Clear();

  PaintCounter painted(&login);
  WhileTheServerWorks user(
      [&] {
        painted.paints = 0;
        login.update();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        QTest::keyClick(admin, Qt::Key_X);
        QTest::keyClick(&login, Qt::Key_S, Qt::AltModifier);
      },
      [&] { EXPECT_GT(painted.paints, 0) << "the login window did not repaint while waiting"; });
  QTest::keyClick(ok, Qt::Key_Return);
  user.RequestReturned();
  EXPECT_TRUE(user.during_ran_inside) << "the login window was frozen while the open waited";
  EXPECT_TRUE(user.check_ran_inside);
  QTest::qWait(300);

  EXPECT_EQ(recorder_->end_process_calls, 0);
  EXPECT_TRUE(recorder_->messages.isEmpty()) << Messages().join(" | ").toStdString();
  EXPECT_EQ(admin->text(), QStringLiteral("sa"));
  EXPECT_TRUE(login.LoginSucceeded);
  ASSERT_NE(login.LoadedMainWindow(), nullptr);
  EXPECT_TRUE(login.LoadedMainWindow()->isVisible());
  EXPECT_EQ(recorder_->waits.value(0), Pointer::kHourglass);
}

}  // namespace
}  // namespace quorvel
