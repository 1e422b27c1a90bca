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
#include "shell/caption_frame.h"
#include "shell/combo_entries.h"
#include "shell/server_connection.h"
#include "shell/twips.h"
#include "shell/ui_services.h"

namespace quorvel {

namespace {

constexpr int kBoxMaxLength = 15;

// The eight fixed server roles, each with its number as item data.
constexpr const char* kRoles[] = {"sysadmin",     "securityadmin", "serveradmin", "setupadmin",
                                  "processadmin", "diskadmin",     "dbcreator",   "bulkadmin"};

template <typename Control>
Control* Place(Control* control, const char* name, int left, int top, int width, int height) {
  control->setObjectName(QLatin1String(name));
  PlaceInTwips(control, left, top, width, height);
  return control;
}

QLabel* MakeLabel(QWidget* parent, const char* name, const QString& caption, int left, int top,
                  int width, int height) {
  auto* label = Place(new QLabel(caption, parent), name, left, top, width, height);
  label->setFont(ProgramFont(9.75, true));
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  return label;
}

QLineEdit* MakeTextBox(QWidget* parent, const char* name, bool masked, int left, int top, int width,
                       int height) {
  auto* box = Place(new QLineEdit(parent), name, left, top, width, height);
  box->setMaxLength(kBoxMaxLength);  // also cuts what the page puts in with setText
  if (masked) {
    box->setEchoMode(QLineEdit::Password);
    box->setStyleSheet(QStringLiteral("QLineEdit { lineedit-password-character: 42; }"));
  }
  return box;
}

QComboBox* MakeList(QWidget* parent, const char* name, int left, int top, int width, int height) {
  auto* list = Place(new QComboBox(parent), name, left, top, width, height);
  list->setFont(ProgramFont(9.75, true));
  list->setEditable(false);
  return list;
}

QPushButton* MakeButton(QWidget* parent, const char* name, const QString& caption, int left,
                        int top, int width, int height) {
  auto* button = Place(new QPushButton(caption, parent), name, left, top, width, height);
  button->setFont(ProgramFont(9.75, true));
  // Enter presses the focused button, as Space does; outside a dialog nothing else is default.
  button->setAutoDefault(true);
  return button;
}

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

void frmUser::CreateControls() {
  PlaceInTwips(this, 0, 0, 11700, 7800);

  Label1_ = Place(new QLabel(QStringLiteral("User"), this), "Label1", 240, 120, 11175, 375);
  Label1_->setFont(ProgramFont(14.25, true));
  Label1_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);

  for (int i = 0; i < 2; ++i) {
    fLogin_[i] = new CaptionFrame(QStringLiteral("New Login"), this);
    fLogin_[i]->setProperty("Index", i);
  }
  Place(fLogin_[0], "fLogin", 120, 600, 11415, 1215);
  Place(fLogin_[1], "fLogin", 120, 2040, 11415, 1215);

  QGroupBox* upper = fLogin_[0];
  Label4_ = MakeLabel(upper, "Label4", QStringLiteral("Login"), 120, 240, 615, 360);
  txtUserLogin_ = MakeTextBox(upper, "txtUserLogin", false, 720, 240, 1695, 360);
  Label5_ = MakeLabel(upper, "Label5", QStringLiteral("Password"), 2520, 240, 975, 360);
  txtUserPassword_ = MakeTextBox(upper, "txtUserPassword", true, 3480, 240, 1935, 360);
  Label6_ = MakeLabel(upper, "Label6", QStringLiteral("Role"), 5640, 240, 495, 360);
  cmbRole_ = MakeList(upper, "cmbRole", 6120, 240, 2295, 360);
  for (int i = 0; i < static_cast<int>(std::size(kRoles)); ++i) {
    cmbRole_->addItem(QLatin1String(kRoles[i]), i + 1);
  }
  cmbRole_->setCurrentIndex(-1);  // selected by the load
  Label7_ = MakeLabel(upper, "Label7", QStringLiteral("Base"), 8640, 240, 495, 360);
  cmbBase_ = MakeList(upper, "cmbBase", 9120, 240, 2175, 360);
  cmdCreateUser_ =
      MakeButton(upper, "cmdCreateUser", QStringLiteral("Create User"), 4800, 720, 2055, 375);
  connect(cmdCreateUser_, &QPushButton::clicked, this, &frmUser::cmdCreateUser_Click);

  // The lower frame lists the logins; its buttons and password box are not wired to anything.
  QGroupBox* lower = fLogin_[1];
  Label9_ = MakeLabel(lower, "Label9", QStringLiteral("Login"), 120, 240, 615, 360);
  cmbLogin_ = MakeList(lower, "cmbLogin", 1080, 240, 2295, 360);
  // A plain list of texts rather than one item object a row: a server may hold very many logins.
  login_names_ = ComboEntries(cmbLogin_);
  cmdDelLogin_ =
      MakeButton(lower, "cmdDelLogin", QStringLiteral("Delete Login"), 3600, 240, 2055, 375);
  Label8_ = MakeLabel(lower, "Label8", QStringLiteral("Password"), 120, 720, 975, 360);
  Text1_ = MakeTextBox(lower, "Text1", true, 1080, 720, 2295, 360);
  cmdChangePassword_ = MakeButton(lower, "cmdChangePassword", QStringLiteral("Change Password"),
                                  3600, 720, 2055, 375);
}

QGroupBox* frmUser::fLogin(int index) const {
  return index >= 0 && index < 2 ? fLogin_[index] : nullptr;
}

void frmUser::Load() {
  PlaceInTwips(this, 0, 0, 11700, 7800);
  FillDatabaseCombo(cmbBase_, ReselectRule::kUserPage);
  FillLoginCombo();
  const AppSettingsRecord& settings = AppSettings();
  if (!settings.UserLogin.isEmpty()) txtUserLogin_->setText(settings.UserLogin);
  if (!settings.UserPassword.isEmpty()) txtUserPassword_->setText(settings.UserPassword);
  cmbRole_->setCurrentIndex(0);
}

void frmUser::FillLoginCombo() {
  Ui().SetPointer(Pointer::kHourglass);
  login_names_->SetTexts(TextList());
  login_names_->SetTexts(ReadLoginNames());
  if (cmbLogin_->count() > 0) cmbLogin_->setCurrentIndex(0);
  Ui().SetPointer(Pointer::kDefault);
}

void frmUser::cmdCreateUser_Click() {
  txtUserLogin_->setText(TrimSpaces(txtUserLogin_->text()));
  txtUserPassword_->setText(TrimSpaces(txtUserPassword_->text()));
  if (txtUserLogin_->text().isEmpty()) {
    ShowOutcome(QStringLiteral("User Login not found!"));
    txtUserLogin_->setFocus();
    SelectAllText();
    return;
  }
  AppSettingsRecord& settings = AppSettings();
  settings.UserLogin = txtUserLogin_->text();
  settings.UserPassword = txtUserPassword_->text();
  if (cmbRole_->currentText().isEmpty()) {
    ShowOutcome(QStringLiteral("Role not found!"));
    cmbRole_->setFocus();
    return;
  }
  if (cmbBase_->currentText().isEmpty()) {
    ShowOutcome(QStringLiteral("Default Base not found!"));
    cmbBase_->setFocus();
    return;
  }
  Ui().SetPointer(Pointer::kHourglass);
  const int16_t outcome =
      AddLoginWithRole({settings.UserLogin, settings.UserPassword,
                        TrimSpaces(cmbBase_->currentText()), TrimSpaces(cmbRole_->currentText())});
  Ui().SetPointer(Pointer::kDefault);
  ShowOutcome(outcome == -1 ? QStringLiteral("Ok!") : QStringLiteral("Error!"));
}

}  // namespace quorvel
