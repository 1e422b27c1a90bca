// The real program under Xvfb against an in-process test server: how it ends. Quorvel reads its
// settings beside its executable, so each run uses a copy of the binary in a scratch folder.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shell/keyboard.h"
#include "support/server_fixture.h"
#include "support/stalling_relay.h"
#include "xvfb/xvfb_display.h"

namespace quorvel {
namespace {

#if QUORVEL_TEST_HAVE_X11

using testing::XvfbDisplay;

const char kSaPassword[] = "flow-Pa55";

// Sends the window manager's _NET_WM_PING to the window; true when the program answers it (on the
// root window) within the time.
bool AnswersPing(Display* display, Window window, long stamp, int within_ms) {
  const Window root = DefaultRootWindow(display);
  const Atom ping = XInternAtom(display, "_NET_WM_PING", False);
  // Qt sends its answer to whoever selects structure events on the root, the standard to
  // substructure ones: either reaches the test.
  XSelectInput(display, root, StructureNotifyMask | SubstructureNotifyMask);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(ping);
  event.xclient.data.l[1] = stamp;
  event.xclient.data.l[2] = static_cast<long>(window);
  XSendEvent(display, window, False, NoEventMask, &event);
  XFlush(display);
  const bool answered = QTest::qWaitFor(
      [&] {
        while (XPending(display) > 0) {
          XEvent reply;
          XNextEvent(display, &reply);
          if (reply.type == ClientMessage && reply.xclient.window == root &&
              reply.xclient.data.l[0] == static_cast<long>(ping) &&
              reply.xclient.data.l[1] == stamp) {
            return true;
          }
        }
        return false;
      },
      within_ms);
  XSelectInput(display, root, NoEventMask);
  return answered;
}

// Covers part of the window with a red one of the test's own, takes it away again and gives the
// program a while to paint what it uncovered; the red pixels still there.
int RedLeftAfterUncovering(Display* display, Window window) {
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(display, window, &attributes)) return -1;
  const int x = attributes.x + 60, y = attributes.y + 120, width = 200, height = 120;
  const Window root = DefaultRootWindow(display);
  const Window cover = XCreateSimpleWindow(display, root, x, y, width, height, 0, 0, 0xFF0000);
  XSetWindowAttributes override{};
  override.override_redirect = True;
  XChangeWindowAttributes(display, cover, CWOverrideRedirect, &override);
  XMapRaised(display, cover);
  XSync(display, False);
  QTest::qWait(300);
  XUnmapWindow(display, cover);
  XDestroyWindow(display, cover);
  XSync(display, False);
  QTest::qWait(700);
  XImage* image = XGetImage(display, root, x, y, width, height, AllPlanes, ZPixmap);
  if (!image) return -1;
  int red = 0;
  for (int row = 0; row < height; ++row) {
    for (int column = 0; column < width; ++column) {
      if ((XGetPixel(image, column, row) & 0xFFFFFF) == 0xFF0000) ++red;
    }
  }
  XDestroyImage(image);
  return red;
}

class QuorvelFlowXvfbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::XvfbServer::installed()) {
      GTEST_SKIP() << "Xvfb is not installed (scripts/setup.sh installs it)";
    }
    if (QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty()) {
      GTEST_SKIP() << "xdotool is not installed (scripts/setup.sh installs it)";
    }
    display_.emplace();
    ASSERT_NE(display_->display(), nullptr) << "Xvfb did not start";
    const QString binary = qEnvironmentVariable("QUORVEL_BINARY");
    ASSERT_FALSE(binary.isEmpty());
    ASSERT_TRUE(QFile::copy(binary, app_dir_.filePath("quorvel")));
    QFile ini(app_dir_.filePath("Quorvel.ini"));
    ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
    ini.write(QStringLiteral("[Settings]\nServerName=%1\nAdminLogin=sa\nAdminPassword=%2\n")
                  .arg(server_.DataSource(), QString::fromLatin1(kSaPassword))
                  .toUtf8());
  }

  void TearDown() override {
    if (quorvel_.state() != QProcess::NotRunning) {
      quorvel_.kill();
      quorvel_.waitForFinished(5000);
    }
  }

  void StartQuorvel() {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", display_->name());
    env.insert("QT_QPA_PLATFORM", "xcb");
    quorvel_.setProcessEnvironment(env);
    quorvel_.setProcessChannelMode(QProcess::ForwardedChannels);
    quorvel_.start(app_dir_.filePath("quorvel"), {});
    ASSERT_TRUE(quorvel_.waitForStarted(5000));
  }

  std::optional<Window> WaitForWindow(const QString& title_prefix, bool exact = false) {
    std::optional<Window> window;
    (void)QTest::qWaitFor(
        [&] { return (window = display_->FindWindow(title_prefix, exact)).has_value(); }, 20000);
    return window;
  }

  // Starts the program and signs in with the pre-filled values; the main window, or nothing
  // (with the failure recorded).
  std::optional<Window> SignInWithFourEnters() {
    StartQuorvel();
    const std::optional<Window> login = WaitForWindow("Login");
    if (!login) {
      ADD_FAILURE() << "no login window";
      return std::nullopt;
    }
    Type(*login, {"Return", "Return", "Return", "Return"});
    std::optional<Window> main_window = WaitForWindow("Quorvel (ver.");
    if (!main_window) ADD_FAILURE() << "no main window";
    return main_window;
  }

  bool WaitUntilGone(const QString& title, bool exact = false) {
    return QTest::qWaitFor([&] { return !display_->FindWindow(title, exact).has_value(); }, 10000);
  }

  // Keys through XTEST, as typed, to the window given the focus first.
  void Type(Window window, const QStringList& keys) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", display_->name());
    QProcess xdotool;
    xdotool.setProcessEnvironment(env);
    QStringList args = {"windowfocus", "--sync", QString::number(window), "key", "--delay", "100"};
    xdotool.start("xdotool", args + keys);
    ASSERT_TRUE(xdotool.waitForFinished(15000));
    ASSERT_EQ(xdotool.exitCode(), 0);
  }

  // Keys to whichever window has the keyboard now, as after a message box has closed.
  void TypeToFocus(const QStringList& keys) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", display_->name());
    QProcess xdotool;
    xdotool.setProcessEnvironment(env);
    xdotool.start("xdotool", QStringList{"key", "--delay", "100"} + keys);
    ASSERT_TRUE(xdotool.waitForFinished(15000));
    ASSERT_EQ(xdotool.exitCode(), 0);
  }

  bool Ended() { return quorvel_.waitForFinished(15000); }

  static quorvel_testserver::ServerOptions Options() {
    quorvel_testserver::ServerOptions options;
    options.sa_password = kSaPassword;
    return options;
  }

  testing::InProcessServer server_{Options()};
  QTemporaryDir app_dir_;
  std::optional<XvfbDisplay> display_;
  QProcess quorvel_;
};

TEST_F(QuorvelFlowXvfbTest, EscapeAtTheLoginWindowEndsTheProgram) {
  StartQuorvel();
  const std::optional<Window> login = WaitForWindow("Login");
  ASSERT_TRUE(login.has_value()) << "no login window";
  Type(*login, {"Escape"});
  ASSERT_TRUE(Ended());
  EXPECT_EQ(quorvel_.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(quorvel_.exitCode(), 0);
  EXPECT_EQ(server_->ClientSessionCount(), 0);
}

TEST_F(QuorvelFlowXvfbTest, FourEntersLogInAndClosingTheMainWindowEndsTheProgram) {
  StartQuorvel();
  const std::optional<Window> login = WaitForWindow("Login");
  ASSERT_TRUE(login.has_value()) << "no login window";
  Type(*login, {"Return", "Return", "Return", "Return"});
  const std::optional<Window> main_window = WaitForWindow("Quorvel (ver.1.0.1)");
  ASSERT_TRUE(main_window.has_value()) << "no main window";
  EXPECT_EQ(display_->Title(*main_window), "Quorvel (ver.1.0.1)      Server: QUORVELTEST");
  EXPECT_FALSE(display_->FindWindow("Login").has_value()) << "the login window is still there";
  EXPECT_EQ(server_->ClientSessionCount(), 1);
  // The program keeps running on the main window alone.
  QTest::qWait(500);
  ASSERT_EQ(quorvel_.state(), QProcess::Running);

  display_->SendCloseCommand(*main_window);
  ASSERT_TRUE(Ended()) << "closing the main window did not end the program";
  EXPECT_EQ(quorvel_.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(quorvel_.exitCode(), 0);
  EXPECT_TRUE(QTest::qWaitFor([this] { return server_->ClientSessionCount() == 0; }, 10000));
}

// The US English layout is the program's while it runs: signed in, the main window holds it, and
// however the program then ends the display gets its own layout back.
TEST_F(QuorvelFlowXvfbTest, TheLayoutOfTheDisplayComesBackWhenTheProgramEnds) {
  if (QStandardPaths::findExecutable(QStringLiteral("setxkbmap")).isEmpty()) {
    GTEST_SKIP() << "setxkbmap is not installed (it comes with Xvfb)";
  }
  const struct {
    const char* ending;
    std::function<void(Window)> end;
  } endings[] = {
      {"Exit", [this](Window main_window) { Type(main_window, {"alt+e"}); }},
      {"the main window's close button",
       [this](Window main_window) { display_->SendCloseCommand(main_window); }},
  };
  for (const auto& row : endings) {
    SCOPED_TRACE(row.ending);
    ASSERT_TRUE(display_->SetLayouts(QStringLiteral("ru,us")));
    ASSERT_EQ(ReadX11LayoutGroup(display_->name()), 0);
    const std::optional<Window> main_window = SignInWithFourEnters();
    ASSERT_TRUE(main_window.has_value());
    EXPECT_EQ(ReadX11LayoutGroup(display_->name()), 1);
    row.end(*main_window);
    ASSERT_TRUE(Ended());
    EXPECT_EQ(ReadX11LayoutGroup(display_->name()), 0);
  }
}

// With a real display the refused login's selection must still reach the admin name box once
// both boxes have gone: typing then replaces the name instead of adding to it.
TEST_F(QuorvelFlowXvfbTest, AfterAWrongPasswordTypingReplacesTheSelectedAdminName) {
  StartQuorvel();
  const std::optional<Window> login = WaitForWindow("Login");
  ASSERT_TRUE(login.has_value()) << "no login window";
  // Tab selects the password box's text, so "x" replaces it.
  Type(*login, {"Tab", "x", "Return", "Return", "Return"});
  const std::optional<Window> error_box = WaitForWindow("Quorvel");
  ASSERT_TRUE(error_box.has_value()) << "no error box";
  QTest::qWait(300);
  TypeToFocus({"Return"});  // the "Error: " box
  QTest::qWait(800);
  TypeToFocus({"Return"});  // the "Login" box
  QTest::qWait(800);
  TypeToFocus({"s", "a", "Tab", "f", "l", "o", "w", "minus", "P", "a", "5", "5", "Return", "Return",
               "Return"});
  const std::optional<Window> main_window = WaitForWindow("Quorvel (ver.");
  ASSERT_TRUE(main_window.has_value()) << "the second try did not log in as sa";
  EXPECT_EQ(server_->ClientSessionCount(), 1);
}

// The main window's load reports a failed server-name query while the login window is still the
// only other window; closing that box must not end the program.
TEST_F(QuorvelFlowXvfbTest, AFailedServerNameQueryStillOpensTheMainWindow) {
  quorvel_testserver::Fault fault;
  fault.pattern = "SELECT";
  fault.error_text = "no name today";
  server_->InjectFault(fault);
  StartQuorvel();
  const std::optional<Window> login = WaitForWindow("Login");
  ASSERT_TRUE(login.has_value()) << "no login window";
  Type(*login, {"Return", "Return", "Return", "Return"});
  const std::optional<Window> error_box = WaitForWindow("Quorvel");
  ASSERT_TRUE(error_box.has_value()) << "no error box";
  EXPECT_EQ(display_->Title(*error_box), "Quorvel");
  QTest::qWait(300);
  TypeToFocus({"Return"});
  const std::optional<Window> main_window = WaitForWindow("Quorvel (ver.");
  ASSERT_TRUE(main_window.has_value()) << "no main window after the error box";
  EXPECT_EQ(display_->Title(*main_window), "Quorvel (ver.1.0.1)   ");
  QTest::qWait(500);
  EXPECT_EQ(quorvel_.state(), QProcess::Running);
}

TEST_F(QuorvelFlowXvfbTest, ExitEndsTheProgramAndClosesTheConnection) {
  const std::optional<Window> main_window = SignInWithFourEnters();
  ASSERT_TRUE(main_window.has_value());
  Type(*main_window, {"alt+u"});
  QTest::qWait(500);
  Type(*main_window, {"alt+e"});
  ASSERT_TRUE(Ended()) << "Exit did not end the program";
  EXPECT_EQ(quorvel_.exitCode(), 0);
  EXPECT_TRUE(QTest::qWaitFor([this] { return server_->ClientSessionCount() == 0; }, 10000));
}

// The Base page by keyboard alone: Space opens the real save dialog, Escape closes it, Enter
// presses the focused Attach. After the refusal the focus is in the MDF box, so a further Enter
// presses nothing, and no closed dialog or box ends the program.
TEST_F(QuorvelFlowXvfbTest, BasePageByKeyboardThroughTheSaveDialogAndARefusal) {
  const std::optional<Window> main_window = SignInWithFourEnters();
  ASSERT_TRUE(main_window.has_value());
  Type(*main_window, {"alt+b"});
  QTest::qWait(800);
  TypeToFocus({"Tab", "space"});  // from the MDF box to its "..." button
  ASSERT_TRUE(WaitForWindow("Enter name MDF-file", true).has_value()) << "no save dialog";
  QTest::qWait(300);
  TypeToFocus({"Escape"});
  ASSERT_TRUE(WaitUntilGone("Enter name MDF-file", true));
  QTest::qWait(300);
  ASSERT_EQ(quorvel_.state(), QProcess::Running) << "closing the save dialog ended the program";

  TypeToFocus({"Tab", "Tab", "Tab", "Tab", "Return"});  // on to Attach
  ASSERT_TRUE(WaitForWindow("Quorvel", true).has_value()) << "Enter did not press Attach";
  QTest::qWait(300);
  TypeToFocus({"Return"});
  ASSERT_TRUE(WaitUntilGone("Quorvel", true));
  QTest::qWait(300);
  TypeToFocus({"Return"});
  QTest::qWait(1000);
  EXPECT_FALSE(display_->FindWindow("Quorvel", true).has_value())
      << "the focus was not back in the MDF box";
  EXPECT_EQ(quorvel_.state(), QProcess::Running);
}

// While the User page waits for its login list, the program answers the window manager's ping
// and repaints what was covered; Alt+B and Alt+E (which would open the Base page and end the
// program) typed meanwhile do nothing, then or afterwards.
TEST_F(QuorvelFlowXvfbTest, WhileAStatementWaitsTheProgramPaintsAnswersAPingAndDropsKeys) {
  const std::optional<Window> main_window = SignInWithFourEnters();
  ASSERT_TRUE(main_window.has_value());
  QTest::qWait(300);
  constexpr int kServerTakesMs = 5000;
  server_->InjectFault(testing::DelayFault("SELECT", kServerTakesMs));
  server_->ClearStatementLog();
  QElapsedTimer waiting;
  waiting.start();
  Type(*main_window, {"alt+u"});
  QTest::qWait(500);

  EXPECT_TRUE(AnswersPing(display_->display(), *main_window, 4242, 1000))
      << "no answer to the window manager's ping while the statement waited";
  EXPECT_EQ(RedLeftAfterUncovering(display_->display(), *main_window), 0)
      << "the uncovered part of the window was not repainted while the statement waited";
  Type(*main_window, {"alt+b", "alt+e"});
  EXPECT_LT(waiting.elapsed(), kServerTakesMs) << "the checks came after the statement";

  QTest::qWait(kServerTakesMs - static_cast<int>(waiting.elapsed()) + 1500);
  EXPECT_EQ(quorvel_.state(), QProcess::Running) << "Alt+E typed during the wait ended the program";
  const std::vector<std::string> log = server_->StatementLog();
  EXPECT_EQ(std::count(log.begin(), log.end(), std::string("sp_databases")), 1)
      << "Alt+B typed during the wait opened the Base page";
  EXPECT_TRUE(AnswersPing(display_->display(), *main_window, 4343, 1000));
}

// The login window answers the ping while the open waits for a slow server, and signs in after.
TEST_F(QuorvelFlowXvfbTest, TheLoginWindowAnswersAPingWhileTheOpenWaits) {
  testing::StallingRelay relay(server_.port());
  relay.HoldAnswers(std::chrono::milliseconds(1500));
  QFile ini(app_dir_.filePath("Quorvel.ini"));
  ASSERT_TRUE(ini.open(QIODevice::WriteOnly | QIODevice::Truncate));
  ini.write(QStringLiteral("[Settings]\nServerName=%1\nAdminLogin=sa\nAdminPassword=%2\n")
                .arg(relay.DataSource(), QString::fromLatin1(kSaPassword))
                .toUtf8());
  ini.close();
  StartQuorvel();
  const std::optional<Window> login = WaitForWindow("Login");
  ASSERT_TRUE(login.has_value()) << "no login window";
  Type(*login, {"Return", "Return", "Return", "Return"});
  EXPECT_TRUE(AnswersPing(display_->display(), *login, 4444, 1000))
      << "no answer to the window manager's ping while the open waited";
  EXPECT_FALSE(display_->FindWindow("Quorvel (ver.").has_value()) << "the open did not wait";
  EXPECT_TRUE(WaitForWindow("Quorvel (ver.").has_value()) << "no main window after the open";
}

#else

TEST(QuorvelFlowXvfbTest, NeedsX11) { GTEST_SKIP() << "built without the X11 headers"; }

#endif

}  // namespace
}  // namespace quorvel
