#include "logins/user_page.h"

#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <iterator>

#include "databases/database_combo.h"
#include "logins/user_logins.h"
#include "shell/app_settings.h"
#include "shell/combo_entries.h"
#include "shell/controls.h"
#include "shell/server_connection.h"
#include "shell/twips.h"
#include "shell/ui_services.h"

namespace quorvel {

namespace {

constexpr int kBoxMaxLength = 15;

// The eight fixed server roles, each with its number as item data.
constexpr const char* kRoles[] = {"sysadmin",     "securityadmin", "serveradmin", "setupadmin",
                                  "processadmin", "diskadmin",     "dbcreator",   "bulkadmin"};

void ShowOutcome(const QString& text) {
  Ui().ShowMessage(text, QString::fromLatin1(kProgramTitle), MessageIcon::kNone);
}

}  // namespace

frmUser::frmUser(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("frmUser"));
  setFont(ProgramFont());
  CreateControls();
}

frmUser::~frmUser() = default;

// Places and sizes in twips, each control relative to its frame. Each box and list is named by the
// label before it, and each of the two frames that bear the same caption by what it is for.
void frmUser::CreateControls() {
  PlaceInTwips(this, 0, 0, 11700, 7800);
  const QFont plain = ProgramFont();
  const QFont bold = ProgramFont(kWindowPoints, true);

  Label1 = MakeLabel(this, "Label1", QStringLiteral("User"), 240, 120, 11175, 375,
                     ProgramFont(kHeadingPoints, true), Qt::AlignHCenter | Qt::AlignTop);

  fLogin[0] = MakeFrame(this, "fLogin", QStringLiteral("New Login"), 120, 600, 11415, 1215, plain);
  fLogin[1] = MakeFrame(this, "fLogin", QStringLiteral("New Login"), 120, 2040, 11415, 1215, plain);
  for (int i = 0; i < static_cast<int>(fLogin.size()); ++i) SetControlIndex(fLogin[i], i);
  fLogin[0]->setAccessibleName(QStringLiteral("New Login: create a login"));
  fLogin[1]->setAccessibleName(QStringLiteral("New Login: the server's logins"));

  QGroupBox* upper = fLogin[0];
  Label4 = MakeLabel(upper, "Label4", QStringLiteral("Login"), 120, 240, 615, 360, bold);
  txtUserLogin = MakeTextBox(upper, "txtUserLogin", 720, 240, 1695, 360, plain);
  txtUserLogin->setMaxLength(kBoxMaxLength);  // also cuts what the page puts in with setText
  Label4->setBuddy(txtUserLogin);
  Label5 = MakeLabel(upper, "Label5", QStringLiteral("Password"), 2520, 240, 975, 360, bold);
  txtUserPassword = MakeTextBox(upper, "txtUserPassword", 3480, 240, 1935, 360, plain);
  txtUserPassword->setMaxLength(kBoxMaxLength);
  ShowAsStars(txtUserPassword);
  Label5->setBuddy(txtUserPassword);
  Label6 = MakeLabel(upper, "Label6", QStringLiteral("Role"), 5640, 240, 495, 360, bold);
  cmbRole = MakeList(upper, "cmbRole", 6120, 240, 2295, 360, bold);
  Label6->setBuddy(cmbRole);
  for (int i = 0; i < static_cast<int>(std::size(kRoles)); ++i) {
    cmbRole->addItem(QLatin1String(kRoles[i]), i + 1);
  }
  cmbRole->setCurrentIndex(-1);  // selected by the load
  Label7 = MakeLabel(upper, "Label7", QStringLiteral("Base"), 8640, 240, 495, 360, bold);
  cmbBase = MakeList(upper, "cmbBase", 9120, 240, 2175, 360, bold);
  Label7->setBuddy(cmbBase);
  cmdCreateUser =
      MakeButton(upper, "cmdCreateUser", QStringLiteral("Create User"), 4800, 720, 2055, 375, bold);
  connect(cmdCreateUser, &QPushButton::clicked, this, &frmUser::cmdCreateUser_Click);

  // The lower frame lists the logins; its buttons and password box are not wired to anything.
  QGroupBox* lower = fLogin[1];
  Label9 = MakeLabel(lower, "Label9", QStringLiteral("Login"), 120, 240, 615, 360, bold);
  cmbLogin = MakeList(lower, "cmbLogin", 1080, 240, 2295, 360, bold);
  Label9->setBuddy(cmbLogin);
  // A plain list of texts rather than one item object a row: a server may hold very many logins.
  login_names_ = ComboEntries(cmbLogin);
  cmdDelLogin =
      MakeButton(lower, "cmdDelLogin", QStringLiteral("Delete Login"), 3600, 240, 2055, 375, bold);
  Label8 = MakeLabel(lower, "Label8", QStringLiteral("Password"), 120, 720, 975, 360, bold);
  Text1 = MakeTextBox(lower, "Text1", 1080, 720, 2295, 360, plain);
  Text1->setMaxLength(kBoxMaxLength);
  ShowAsStars(Text1);
  Label8->setBuddy(Text1);
  cmdChangePassword = MakeButton(lower, "cmdChangePassword", QStringLiteral("Change Password"),
                                 3600, 720, 2055, 375, bold);
}

void frmUser::Load() {
  PlaceInTwips(this, 0, 0, 11700, 7800);
  FillDatabaseCombo(cmbBase, ReselectRule::kUserPage);
  FillLoginCombo();
  const AppSettingsRecord& settings = AppSettings();
  if (!settings.UserLogin.isEmpty()) txtUserLogin->setText(settings.UserLogin);
  if (!settings.UserPassword.isEmpty()) txtUserPassword->setText(settings.UserPassword);
  cmbRole->setCurrentIndex(0);
}

void frmUser::FillLoginCombo() {
  Ui().SetPointer(Pointer::kHourglass);
  login_names_->SetTexts(TextList());
  login_names_->SetTexts(ReadLoginNames());
  if (cmbLogin->count() > 0) cmbLogin->setCurrentIndex(0);
  Ui().SetPointer(Pointer::kDefault);
}

void frmUser::cmdCreateUser_Click() {
  txtUserLogin->setText(TrimSpaces(txtUserLogin->text()));
  txtUserPassword->setText(TrimSpaces(txtUserPassword->text()));
  if (txtUserLogin->text().isEmpty()) {
    ShowOutcome(QStringLiteral("User Login not found!"));
    txtUserLogin->setFocus();
    SelectAllText();
    return;
  }
  AppSettingsRecord& settings = AppSettings();
  settings.UserLogin = txtUserLogin->text();
  settings.UserPassword = txtUserPassword->text();
  if (cmbRole->currentText().isEmpty()) {
    ShowOutcome(QStringLiteral("Role not found!"));
    cmbRole->setFocus();
    return;
  }
  if (cmbBase->currentText().isEmpty()) {
    ShowOutcome(QStringLiteral("Default Base not found!"));
    cmbBase->setFocus();
    return;
  }
  Ui().SetPointer(Pointer::kHourglass);
  const int16_t outcome =
      AddLoginWithRole({settings.UserLogin, settings.UserPassword,
                        TrimSpaces(cmbBase->currentText()), TrimSpaces(cmbRole->currentText())});
  Ui().SetPointer(Pointer::kDefault);
  ShowOutcome(outcome == -1 ? QStringLiteral("Ok!") : QStringLiteral("Error!"));
}

}  // namespace quorvel
