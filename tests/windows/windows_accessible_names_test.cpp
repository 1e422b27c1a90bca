// What assistive technology is told about the windows: every box and list is labelled by the
// caption that stands before it, the "..." buttons say which path they pick, and the two frames
// that share the caption "New Login" say what each is for.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <memory>

#include "databases/base_page.h"
#include "logins/user_page.h"
#include "shell/controls.h"
#include "shell/login_window.h"
#include "support/qstring_print.h"

namespace quorvel {
namespace {

struct Announced {
  const char* window;
  const char* control;
  int index;          // in its control array, or -1
  const char* name;   // the accessible name; nullptr for a list, whose name is its entry
  const char* label;  // the caption of the label that labels it, or nullptr
};

const Announced kAnnounced[] = {
    {"frmLogin", "txtAdminName", -1, "Admin Name:", "&Admin Name:"},
    {"frmLogin", "txtPassword", -1, "Password:", "&Password:"},
    {"frmLogin", "txtServer", -1, "Server:", "&Server:"},
    {"frmBase", "txtPathMDF", -1, "MDF-file", "MDF-file"},
    {"frmBase", "cmdPathMDF", -1, "Choose the MDF-file", nullptr},
    {"frmBase", "txtPathLDF", -1, "LDF-file", "LDF-file"},
    {"frmBase", "cmdPathLDF", -1, "Choose the LDF-file", nullptr},
    {"frmBase", "txtBaseName", -1, "Base Name", "Base Name"},
    {"frmBase", "cmbBase", -1, nullptr, "Base"},
    {"frmBase", "txtFileBackup", -1, "File Backup", "File Backup"},
    {"frmBase", "cmdFileBackup", -1, "Choose the backup file", nullptr},
    {"frmUser", "fLogin", 0, "New Login: create a login", nullptr},
    {"frmUser", "txtUserLogin", -1, "Login", "Login"},
    {"frmUser", "txtUserPassword", -1, "Password", "Password"},
    {"frmUser", "cmbRole", -1, nullptr, "Role"},
    {"frmUser", "cmbBase", -1, nullptr, "Base"},
    {"frmUser", "fLogin", 1, "New Login: the server's logins", nullptr},
    {"frmUser", "cmbLogin", -1, nullptr, "Login"},
    {"frmUser", "Text1", -1, "Password", "Password"},
};

QWidget* FindControl(QWidget* window, const char* name, int index) {
  for (QWidget* control : window->findChildren<QWidget*>(QLatin1String(name))) {
    if (ControlIndex(control) == index) return control;
  }
  return nullptr;
}

// The captions of the labels that the control's accessible relations name as its label.
QStringList LabelCaptions(QAccessibleInterface* accessible) {
  QStringList captions;
  for (const auto& [other, relation] : accessible->relations(QAccessible::Label)) {
    if (auto* label = qobject_cast<QLabel*>(other->object())) captions.append(label->text());
  }
  return captions;
}

TEST(WindowsAccessibleNamesTest, BoxesListsPickersAndFramesAreAnnouncedByWhatTheyAreFor) {
  frmLogin login;
  frmBase base;
  frmUser user;
  QWidget* const windows[] = {&login, &base, &user};

  for (const Announced& row : kAnnounced) {
    SCOPED_TRACE(std::string(row.window) + "." + row.control);
    QWidget* window = nullptr;
    for (QWidget* candidate : windows) {
      if (candidate->objectName() == QLatin1String(row.window)) window = candidate;
    }
    ASSERT_NE(window, nullptr);
    QWidget* control = FindControl(window, row.control, row.index);
    ASSERT_NE(control, nullptr);
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(control);
    ASSERT_NE(accessible, nullptr);
    if (row.name) {
      EXPECT_EQ(accessible->text(QAccessible::Name), QString::fromUtf8(row.name));
    }
    if (row.label) {
      EXPECT_TRUE(LabelCaptions(accessible).contains(QString::fromUtf8(row.label)))
          << LabelCaptions(accessible).join(", ").toStdString();
    }
  }
}

TEST(WindowsAccessibleNamesTest, NoBoxOrListIsLeftToItsFramesCaption) {
  frmBase base;
  frmUser user;
  for (QWidget* window : std::initializer_list<QWidget*>{&base, &user}) {
    QList<QWidget*> fields;
    for (QLineEdit* box : window->findChildren<QLineEdit*>()) {
      if (!qobject_cast<QComboBox*>(box->parentWidget())) fields.append(box);
    }
    for (QComboBox* list : window->findChildren<QComboBox*>()) fields.append(list);
    for (QWidget* field : fields) {
      SCOPED_TRACE(field->objectName().toStdString());
      QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(field);
      ASSERT_NE(accessible, nullptr);
      EXPECT_FALSE(LabelCaptions(accessible).isEmpty()) << "no label of its own";
    }
  }
}

}  // namespace
}  // namespace quorvel
