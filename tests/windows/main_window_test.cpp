// The main window against an in-process test server: title, menus, page switching and ending.
#include "shell/main_window.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QLineEdit>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenuBar>
#include <QPointer>
#include <QTest>
#include <functional>
#include <memory>

#include "databases/base_page.h"
#include "logins/user_page.h"
#include "shell/server_connection.h"
#include "shell/twips.h"
#include "support/qstring_print.h"
#include "support/recorder_ui_services.h"
#include "support/server_fixture.h"

namespace quorvel {
namespace {

using testing::InProcessServer;
using testing::RecorderUiServices;

const char kVersionTitle[] = "Quorvel (ver.1.0.1)   ";

class MainWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ResetProgramState();
    recorder_ = &testing::InstallRecorder();
    ASSERT_TRUE(testing::ConnectTo(server_));
  }

  void TearDown() override {
    window_.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    testing::ResetProgramState();
  }

  frmMDI& LoadAndShow() {
    window_ = std::make_unique<frmMDI>();
    window_->Load();
    window_->show();
    EXPECT_TRUE(QTest::qWaitForWindowActive(window_.get()));
    return *window_;
  }

  QAction* Menu(const char* name) {
    QAction* action = window_->findChild<QAction*>(QLatin1String(name));
    EXPECT_NE(action, nullptr) << name;
    return action;
  }

  // The pages open in the client area, closed ones already gone.
  QList<QWidget*> OpenPages() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QList<QWidget*> pages;
    for (QMdiSubWindow* frame : window_->ClientArea()->subWindowList()) {
      if (frame->widget()) pages.append(frame->widget());
    }
    return pages;
  }

  InProcessServer server_;
  RecorderUiServices* recorder_ = nullptr;
  std::unique_ptr<frmMDI> window_;
};

TEST_F(MainWindowTest, TitleCarriesTheVersionAndTheServersName) {
  struct Case {
    const char* what;
    std::function<void(InProcessServer&)> arrange;
    QString title;
    int error_boxes;
  };
  const Case cases[] = {
      {"named server", [](InProcessServer& s) { s->SetServerName("DORREL\\PROD"); },
       QStringLiteral("%1   Server: DORREL\\PROD").arg(kVersionTitle), 0},
      {"NULL name", [](InProcessServer& s) { s->SetServerName(std::nullopt); },
       QStringLiteral("%1   Server: ").arg(kVersionTitle), 0},
      {"failing query",
       [](InProcessServer& s) {
         quorvel_testserver::Fault fault;
         fault.pattern = "SELECT";
         fault.error_number = 50000;
         fault.error_text = "no server name today";
         s->InjectFault(fault);
       },
       QString::fromLatin1(kVersionTitle), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    recorder_->Clear();
    c.arrange(server_);
    frmMDI& window = LoadAndShow();
    EXPECT_EQ(window.windowTitle(), c.title);
    ASSERT_EQ(recorder_->messages.size(), c.error_boxes);
    if (c.error_boxes > 0) {
      const testing::RecordedMessage& box = recorder_->messages.first();
      EXPECT_EQ(box.text, "Error N 50000\r\nno server name today");
      EXPECT_EQ(box.icon, MessageIcon::kExclamation);
      EXPECT_EQ(box.caption, "Quorvel");
    }
    // The window opens normally with every command usable.
    EXPECT_TRUE(window.isVisible());
    for (QAction* action : window.menuBar()->actions()) EXPECT_TRUE(action->isEnabled());
    server_->ClearFaults();
    window_.reset();
  }
}

TEST_F(MainWindowTest, VersionComesFromTheBuild) {
  EXPECT_EQ(
      QStringLiteral("%1.%2.%3").arg(VersionMajor()).arg(VersionMinor()).arg(VersionRevision()),
      "1.0.1");
}

TEST_F(MainWindowTest, PlaceSizeClientAreaAndMenuBar) {
  frmMDI& window = LoadAndShow();
  EXPECT_EQ(window.objectName(), "frmMDI");
  // Place and size are the whole window's, frame included.
  EXPECT_EQ(window.frameGeometry(), TwipsRect(0, 0, 11930, 8560));
  EXPECT_EQ(window.ClientArea()->background().color(), QColor(224, 224, 224));
  const QList<QAction*> actions = window.menuBar()->actions();
  ASSERT_EQ(actions.size(), 4);
  const char* names[] = {"mBase", "mUser", "mTable", "mExit"};
  const char* captions[] = {"&Base", "&User", "&Table", "&Exit"};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(actions[i]->objectName(), names[i]);
    EXPECT_EQ(actions[i]->text(), captions[i]);
    EXPECT_EQ(actions[i]->menu(), nullptr) << "no submenus";
  }
}

TEST_F(MainWindowTest, ServerNameForTitleTakesTextNumbersAndNullOnly) {
  EXPECT_EQ(ServerNameForTitle(QVariant(QStringLiteral("SRV"))).value(), "SRV");
  EXPECT_EQ(ServerNameForTitle(QVariant()).value(), "");
  EXPECT_EQ(ServerNameForTitle(QVariant(qint64{-42})).value(), "-42");
  const Result<QString> mismatch = ServerNameForTitle(QVariant(QByteArray("\x01\x02")));
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().number, 13);
}

TEST_F(MainWindowTest, TableDoesNothing) {
  frmMDI& window = LoadAndShow();
  const QString title = window.windowTitle();
  recorder_->Clear();
  QTest::keyClick(&window, Qt::Key_T, Qt::AltModifier);
  Menu("mTable")->trigger();
  EXPECT_TRUE(OpenPages().isEmpty());
  EXPECT_TRUE(recorder_->pointer_changes.isEmpty());
  EXPECT_TRUE(recorder_->messages.isEmpty());
  EXPECT_EQ(recorder_->end_process_calls, 0);
  EXPECT_EQ(window.windowTitle(), title);
}

TEST_F(MainWindowTest, BaseThenUserLeavesExactlyTheUserPageOpenWithTheArrowBack) {
  frmMDI& window = LoadAndShow();
  recorder_->Clear();
  QTest::keyClick(&window, Qt::Key_B, Qt::AltModifier);
  QList<QWidget*> pages = OpenPages();
  ASSERT_EQ(pages.size(), 1);
  EXPECT_EQ(pages.first()->objectName(), "frmBase");
  EXPECT_EQ(recorder_->pointer_changes.value(0), Pointer::kHourglass);
  EXPECT_EQ(recorder_->CurrentPointer(), Pointer::kDefault);
  QPointer<QWidget> base = pages.first();

  recorder_->Clear();
  QTest::keyClick(&window, Qt::Key_U, Qt::AltModifier);
  pages = OpenPages();
  ASSERT_EQ(pages.size(), 1);
  EXPECT_EQ(pages.first()->objectName(), "frmUser");
  EXPECT_TRUE(base.isNull());
  EXPECT_EQ(recorder_->pointer_changes.value(0), Pointer::kHourglass);
  EXPECT_EQ(recorder_->CurrentPointer(), Pointer::kDefault);

  // Borderless, at the top left of the client area, at the page's own size.
  QWidget* page = pages.first();
  EXPECT_EQ(page->mapTo(&window, QPoint(0, 0)),
            window.ClientArea()->viewport()->mapTo(&window, QPoint(0, 0)));
  EXPECT_EQ(page->size(), TwipsRect(0, 0, 11700, 7800).size());
  EXPECT_TRUE(page->isVisible());
}

TEST_F(MainWindowTest, TheArrowIsBackOnceThePageIsUpAlsoWhenItsListsCannotBeRead) {
  frmMDI& window = LoadAndShow();
  for (const char* menu : {"mUser", "mBase"}) {
    SCOPED_TRACE(menu);
    for (const char* pattern : {"sp_databases", "SELECT"}) {
      quorvel_testserver::Fault fault;
      fault.pattern = pattern;
      fault.once = false;
      fault.error_text = "lists refused";
      server_->InjectFault(fault);
    }
    recorder_->Clear();
    Menu(menu)->trigger();
    const QList<QWidget*> pages = OpenPages();
    ASSERT_EQ(pages.size(), 1);
    EXPECT_TRUE(pages.first()->isVisible());
    EXPECT_FALSE(recorder_->messages.isEmpty()) << "the database list was read after all";
    EXPECT_EQ(recorder_->pointer_changes.value(0), Pointer::kHourglass);
    EXPECT_EQ(recorder_->CurrentPointer(), Pointer::kDefault);
    EXPECT_EQ(recorder_->end_process_calls, 0);
    EXPECT_TRUE(window.isVisible());
    server_->ClearFaults();
  }
}

TEST_F(MainWindowTest, ChoosingTheOpenPageAgainOpensAFreshOne) {
  LoadAndShow();
  for (const char* menu : {"mUser", "mBase"}) {
    SCOPED_TRACE(menu);
    Menu(menu)->trigger();
    QList<QWidget*> pages = OpenPages();
    ASSERT_EQ(pages.size(), 1);
    QPointer<QWidget> first = pages.first();
    const QList<QLineEdit*> boxes = first->findChildren<QLineEdit*>();
    ASSERT_FALSE(boxes.isEmpty());
    QLineEdit* typed = nullptr;
    for (QLineEdit* box : boxes) {
      if (!box->isReadOnly() && box->isEnabled()) typed = box;
    }
    ASSERT_NE(typed, nullptr);
    const QString name = typed->objectName();
    const QString before = typed->text();
    typed->setText(QStringLiteral("typed before"));

    Menu(menu)->trigger();
    pages = OpenPages();
    ASSERT_EQ(pages.size(), 1);
    EXPECT_TRUE(first.isNull());
    auto* again = pages.first()->findChild<QLineEdit*>(name);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->text(), before);
  }
}

TEST_F(MainWindowTest, ExitEndsTheProgramWithoutAQuestionAlsoWithAPageOpen) {
  frmMDI& window = LoadAndShow();
  Menu("mUser")->trigger();
  recorder_->Clear();
  QTest::keyClick(&window, Qt::Key_E, Qt::AltModifier);
  EXPECT_EQ(recorder_->end_process_calls, 1);
  EXPECT_TRUE(recorder_->messages.isEmpty());
  EXPECT_EQ(ServerConnection(), nullptr);
}

TEST_F(MainWindowTest, ClosingFromTheTitleBarClosesThePageAndLeavesNoWindow) {
  frmMDI& window = LoadAndShow();
  Menu("mBase")->trigger();
  ASSERT_EQ(OpenPages().size(), 1);
  recorder_->Clear();
  EXPECT_TRUE(window.close());
  EXPECT_TRUE(OpenPages().isEmpty());
  // The program ends because no window that keeps it running is left.
  EXPECT_TRUE(window.testAttribute(Qt::WA_QuitOnClose));
  for (QWidget* top : QApplication::topLevelWidgets()) {
    EXPECT_FALSE(top->isVisible()) << top->objectName().toStdString();
  }
  EXPECT_EQ(recorder_->end_process_calls, 0);
  EXPECT_TRUE(recorder_->messages.isEmpty());
}

TEST_F(MainWindowTest, UnloadChildFormsClosesEveryProgramWindowButTheMainWindow) {
  frmMDI& window = LoadAndShow();
  Menu("mBase")->trigger();
  ASSERT_EQ(OpenPages().size(), 1);
  UnloadChildForms();
  EXPECT_TRUE(OpenPages().isEmpty());
  EXPECT_TRUE(window.isVisible());
  UnloadChildForms();  // nothing left to close: nothing happens
  EXPECT_TRUE(window.isVisible());
}

}  // namespace
}  // namespace quorvel
