// The keyboard on the two pages: Enter (either key) presses the button that has the focus, as
// Space does, and nothing when the focus is in a box. Each case takes a path that is refused
// before any server call, so the pages need no server and no Load.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <memory>
#include <string>
#include <utility>

#include "databases/base_page.h"
#include "logins/user_page.h"
#include "support/recorder_ui_services.h"
#include "support/server_fixture.h"

namespace quorvel::testing {
namespace {

class PagesEnterKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetProgramState();
    recorder_ = &InstallRecorder();
  }

  void TearDown() override { ResetProgramState(); }

  // Shows the page, focuses the named control and presses the key on it.
  void PressOn(QWidget* page, const char* control_name, Qt::Key key,
               Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    page->show();
    page->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(page));
    auto* control = page->findChild<QWidget*>(QString::fromLatin1(control_name));
    ASSERT_NE(control, nullptr) << control_name;
    control->setFocus(Qt::TabFocusReason);
    ASSERT_EQ(QApplication::focusWidget(), control) << control_name;
    recorder_->Clear();
    QTest::keyClick(control, key, modifiers);
  }

  QStringList Texts() const {
    QStringList texts;
    for (const RecordedMessage& message : recorder_->messages) texts.append(message.text);
    return texts;
  }

  RecorderUiServices* recorder_ = nullptr;
};

struct KeyCase {
  const char* button;
  const char* message;
};

TEST_F(PagesEnterKeyTest, EnterAndKeypadEnterPressTheFocusedButtonOfTheBasePage) {
  const KeyCase cases[] = {
      {"cmdAttach", "File  not found!"},
      {"cmdBackup", "FileName for backup-file not found!"},
      {"cmdRestore", "Backup-File not found!"},
  };
  for (const KeyCase& row : cases) {
    for (const auto& [key, modifiers] : {std::pair{Qt::Key_Return, Qt::NoModifier},
                                         std::pair{Qt::Key_Enter, Qt::KeypadModifier}}) {
      SCOPED_TRACE(std::string(row.button) + (key == Qt::Key_Enter ? " keypad Enter" : " Enter"));
      auto page = std::make_unique<frmBase>();
      PressOn(page.get(), row.button, key, modifiers);
      EXPECT_EQ(Texts(), QStringList{QString::fromLatin1(row.message)});
    }
  }
}

TEST_F(PagesEnterKeyTest, EnterPressesCreateUserAndDoesNothingInABox) {
  auto page = std::make_unique<frmUser>();
  PressOn(page.get(), "cmdCreateUser", Qt::Key_Return);
  EXPECT_EQ(Texts(), QStringList{QStringLiteral("User Login not found!")});

  // No button is the page's default: Enter in a box presses none.
  PressOn(page.get(), "txtUserPassword", Qt::Key_Return);
  EXPECT_TRUE(recorder_->messages.isEmpty()) << Texts().join(" | ").toStdString();

  auto base = std::make_unique<frmBase>();
  PressOn(base.get(), "txtBaseName", Qt::Key_Return);
  EXPECT_TRUE(recorder_->messages.isEmpty()) << Texts().join(" | ").toStdString();
}

}  // namespace
}  // namespace quorvel::testing
