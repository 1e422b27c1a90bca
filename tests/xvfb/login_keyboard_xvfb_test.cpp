// The real program under Xvfb: the login window's keyboard set-up through XKB.
#include <gtest/gtest.h>

#include <QProcess>
#include <QStandardPaths>
#include <QTest>
#include <memory>

#include "shell/keyboard.h"
#include "xvfb/xvfb_display.h"
#include "xvfb/xvfb_server.h"

namespace quorvel {
namespace {

class QuorvelProcess {
 public:
  explicit QuorvelProcess(const QString& display) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), display);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    process_.setProcessEnvironment(env);
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.start(qEnvironmentVariable("QUORVEL_BINARY"), {});
  }
  ~QuorvelProcess() {
    process_.terminate();
    if (!process_.waitForFinished(5000)) process_.kill();
    process_.waitForFinished(2000);
  }
  bool started() { return process_.waitForStarted(5000); }
  bool running() const { return process_.state() == QProcess::Running; }

 private:
  QProcess process_;
};

TEST(LoginKeyboardXvfbTest, CapsLockIsOffOnceTheLoginWindowLoadsAndNumLockKeepsItsState) {
  testing::XvfbServer display;
  if (!display.installed()) GTEST_SKIP() << "Xvfb is not installed (scripts/setup.sh installs it)";
  ASSERT_FALSE(display.name().isEmpty()) << "Xvfb did not start";
  ASSERT_FALSE(qEnvironmentVariableIsEmpty("QUORVEL_BINARY"));
  ASSERT_TRUE(ReadX11LockKeys(display.name()).has_value())
      << "no XKB on " << display.name().toStdString();

  for (const bool num_lock : {true, false}) {
    SCOPED_TRACE(num_lock ? "Num Lock on" : "Num Lock off");
    ASSERT_TRUE(WriteX11LockKeys(display.name(), {/*caps_lock=*/true, num_lock}));
    const std::optional<LockKeyState> before = ReadX11LockKeys(display.name());
    ASSERT_TRUE(before.has_value());
    ASSERT_TRUE(before->caps_lock);
    ASSERT_EQ(before->num_lock, num_lock);

    QuorvelProcess quorvel(display.name());
    ASSERT_TRUE(quorvel.started());
    std::optional<LockKeyState> after;
    const bool caps_off = QTest::qWaitFor(
        [&] {
          after = ReadX11LockKeys(display.name());
          return after && !after->caps_lock;
        },
        20000);
    EXPECT_TRUE(caps_off) << "Caps Lock still on after the login window loaded";
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->num_lock, num_lock);
    EXPECT_TRUE(quorvel.running()) << "the login window should be waiting for input";
  }
}

TEST(LoginKeyboardXvfbTest, TheUsEnglishLayoutIsSelectedWhenTheKeymapHasOne) {
  testing::XvfbServer display;
  if (!display.installed()) GTEST_SKIP() << "Xvfb is not installed (scripts/setup.sh installs it)";
  if (QStandardPaths::findExecutable(QStringLiteral("setxkbmap")).isEmpty()) {
    GTEST_SKIP() << "setxkbmap is not installed (it comes with Xvfb)";
  }
  ASSERT_FALSE(display.name().isEmpty()) << "Xvfb did not start";
  // Russian first, so the US layout is the second group and not the one in use.
  QProcess setxkbmap;
  setxkbmap.start(QStringLiteral("setxkbmap"),
                  {QStringLiteral("-display"), display.name(), QStringLiteral("-layout"),
                   QStringLiteral("ru,us")});
  ASSERT_TRUE(setxkbmap.waitForFinished(10000));
  ASSERT_EQ(setxkbmap.exitCode(), 0);
  ASSERT_EQ(ReadX11LayoutGroup(display.name()), 0);

  QuorvelProcess quorvel(display.name());
  ASSERT_TRUE(quorvel.started());
  EXPECT_TRUE(QTest::qWaitFor([&] { return ReadX11LayoutGroup(display.name()) == 1; }, 20000))
      << "the US English layout was not selected";
}

#if QUORVEL_TEST_HAVE_X11

// The layout is the display's, so the program holds US English only while it has the keyboard.
TEST(LoginKeyboardXvfbTest, TheUsLayoutIsHeldOnlyWhileTheProgramHasTheKeyboard) {
  if (!testing::XvfbServer::installed()) {
    GTEST_SKIP() << "Xvfb is not installed (scripts/setup.sh installs it)";
  }
  if (QStandardPaths::findExecutable(QStringLiteral("setxkbmap")).isEmpty()) {
    GTEST_SKIP() << "setxkbmap is not installed (it comes with Xvfb)";
  }
  testing::XvfbDisplay display;
  ASSERT_NE(display.display(), nullptr) << "Xvfb did not start";
  ASSERT_TRUE(display.SetLayouts(QStringLiteral("ru,us")));
  ASSERT_EQ(ReadX11LayoutGroup(display.name()), 0);
  auto group_becomes = [&](int group) {
    return QTest::qWaitFor([&] { return ReadX11LayoutGroup(display.name()) == group; }, 10000);
  };

  QuorvelProcess quorvel(display.name());
  ASSERT_TRUE(quorvel.started());
  std::optional<Window> login;
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return (login = display.FindWindow("Login", true)).has_value(); }, 20000));
  EXPECT_TRUE(group_becomes(1)) << "the US English layout was not selected";

  const Window other = display.MapOtherWindow();
  ASSERT_NE(other, 0u);
  display.Focus(other);
  EXPECT_TRUE(group_becomes(0)) << "the layout stayed US English in another program";

  display.Focus(*login);
  EXPECT_TRUE(group_becomes(1)) << "the US English layout was not selected again";

  // Closing the login window ends the process at once; the layout goes back all the same.
  display.SendCloseCommand(*login);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !quorvel.running(); }, 10000));
  EXPECT_EQ(ReadX11LayoutGroup(display.name()), 0) << "the US English layout outlived the program";
}

#endif

TEST(LoginKeyboardXvfbTest, UsEnglishGroupNames) {
  EXPECT_TRUE(IsUsEnglishGroupName(QStringLiteral("English (US)")));
  EXPECT_TRUE(IsUsEnglishGroupName(QStringLiteral("USA")));
  EXPECT_FALSE(IsUsEnglishGroupName(QStringLiteral("English (US, intl., with dead keys)")));
  EXPECT_FALSE(IsUsEnglishGroupName(QStringLiteral("Russian")));
}

}  // namespace
}  // namespace quorvel
