#include "shell/login_window.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>

#include "shell/app_settings.h"
#include "shell/controls.h"
#include "shell/keyboard.h"
#include "shell/main_window.h"
#include "shell/server_connection.h"
#include "shell/trim.h"
#include "shell/twips.h"
#include "shell/ui_services.h"

namespace quorvel {
namespace {

constexpr int kClientWidthTwips = 3915;
constexpr int kClientHeightTwips = 1920;

bool IsEnterKey(const QKeyEvent* event) {
  return event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
}

}  // namespace

frmLogin::frmLogin(QWidget* parent)
    : QWidget(parent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::CustomizeWindowHint |
                          Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint) {
  setObjectName(QStringLiteral("frmLogin"));
  setWindowTitle(QStringLiteral("Login"));
  setFont(ProgramFont());
  // Closing this window never quits the event loop by itself: either the process ends at once
  // or the main window, already loaded, carries the program on.
  setAttribute(Qt::WA_QuitOnClose, false);
  setFixedSize(TwipsToPixels(kClientWidthTwips), TwipsToPixels(kClientHeightTwips));
  BuildControls();
  CentreOnScreen();
}

// The whole window, frame included, in the middle of the screen's work area.
void frmLogin::CentreOnScreen() {
  const QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) return;
  const QRect available = screen->availableGeometry();
  const QSize outer = frameGeometry().size();
  move(available.x() + (available.width() - outer.width()) / 2,
       available.y() + (available.height() - outer.height()) / 2);
}

void frmLogin::showEvent(QShowEvent* event) {
  // The frame's size is known once the window is on the screen.
  CentreOnScreen();
  QWidget::showEvent(event);
}

frmLogin::~frmLogin() = default;

// Controls in tab order, at the places and sizes of the layout (twips).
void frmLogin::BuildControls() {
  const QFont plain = ProgramFont();
  const QFont bold = ProgramFont(kWindowPoints, /*bold=*/true);
  auto add_label = [&](const QString& caption, int left, int top) {
    QLabel* label = MakeLabel(this, "lblLabels", caption, left, top, 1320, 270, plain);
    SetControlIndex(label, static_cast<int>(lblLabels.size()));
    lblLabels.append(label);
    return label;
  };
  auto add_box = [&](const char* name, const QString& text, int left, int top, int height) {
    QLineEdit* box = MakeTextBox(this, name, left, top, 2325, height, plain);
    box->setText(text);
    box->installEventFilter(this);
    return box;
  };

  QLabel* admin_label = add_label(QStringLiteral("&Admin Name:"), 105, 150);
  txtAdminName = add_box("txtAdminName", QStringLiteral("sa"), 1530, 135, 345);
  QLabel* password_label = add_label(QStringLiteral("&Password:"), 105, 555);
  txtPassword = add_box("txtPassword", QString(), 1530, 547, 360);
  ShowAsStars(txtPassword);
  cmdOK = MakeButton(this, "cmdOK", QStringLiteral("OK"), 495, 1380, 1140, 390, bold);
  cmdCancel = MakeButton(this, "cmdCancel", QStringLiteral("Cancel"), 2340, 1380, 1140, 390, bold);
  txtServer = add_box("txtServer", QStringLiteral("(local)"), 1545, 960, 345);
  QLabel* server_label = add_label(QStringLiteral("&Server:"), 120, 975);

  // Each access key reaches the box beside its label; for Server that is not the next control in
  // tab order, which would wrap round to the admin name.
  admin_label->setBuddy(txtAdminName);
  password_label->setBuddy(txtPassword);
  server_label->setBuddy(txtServer);

  setTabOrder(txtAdminName, txtPassword);
  setTabOrder(txtPassword, cmdOK);
  setTabOrder(cmdOK, cmdCancel);
  setTabOrder(cmdCancel, txtServer);

  connect(cmdOK, &QPushButton::clicked, this, &frmLogin::cmdOK_Click);
  connect(cmdCancel, &QPushButton::clicked, this, &frmLogin::cmdCancel_Click);
}

void frmLogin::Load() {
  PrepareKeyboard();
  ReadSettings();
  const AppSettingsRecord& settings = AppSettings();
  txtAdminName->setText(settings.AdminLogin);
  txtPassword->setText(settings.AdminPassword);
  txtServer->setText(settings.ServerName);
  LoginSucceeded = false;
  txtAdminName->setFocus(Qt::OtherFocusReason);
}

void frmLogin::cmdOK_Click() {
  Ui().SetPointer(Pointer::kHourglass);
  AppSettingsRecord& settings = AppSettings();
  settings.AdminLogin = TrimSpaces(txtAdminName->text());
  settings.AdminPassword = TrimSpaces(txtPassword->text());
  settings.ServerName = TrimSpaces(txtServer->text());
  if (OpenConnection()) {
    LoginSucceeded = true;
    main_window_ = std::make_unique<frmMDI>();
    main_window_->Load();
    close();
    main_window_->show();
    main_window_->activateWindow();  // the shown main window takes the keyboard
  } else {
    Ui().ShowMessage(QStringLiteral("Invalid Admin Name or Password or Server , try again!"),
                     QStringLiteral("Login"), MessageIcon::kNone);
    txtAdminName->setFocus(Qt::OtherFocusReason);
    SelectAllText();
  }
  Ui().SetPointer(Pointer::kDefault);
}

void frmLogin::cmdCancel_Click() {
  LoginSucceeded = false;
  close();
}

// The unload handling, however the window closes.
void frmLogin::closeEvent(QCloseEvent* event) {
  if (!unloaded_) {
    unloaded_ = true;
    if (!LoginSucceeded) Ui().EndProcess();
  }
  event->accept();
}

void frmLogin::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    cmdCancel->click();
    return;
  }
  QWidget::keyPressEvent(event);
}

// The Enter chain: admin name, password, server, then OK (focus only).
bool frmLogin::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress && IsEnterKey(static_cast<QKeyEvent*>(event))) {
    QWidget* next = nullptr;
    if (watched == txtAdminName) next = txtPassword;
    if (watched == txtPassword) next = txtServer;
    if (watched == txtServer) next = cmdOK;
    if (next) {
      next->setFocus(Qt::OtherFocusReason);
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace quorvel
