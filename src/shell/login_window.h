#pragma once

#include <QDialog>
#include <QList>

class QLabel;
class QLineEdit;
class QPushButton;

namespace quorvel {

class frmMDI;

// The start-up window: admin name, password and server, OK and Cancel.
class frmLogin : public QDialog {
  Q_OBJECT

 public:
  explicit frmLogin(QWidget* parent = nullptr);
  ~frmLogin() override;

  // The load sequence: keyboard, settings, pre-fill, LoginSucceeded false.
  void Load();

  bool LoginSucceeded = false;

  // The main window loaded by a successful OK (owned by the caller of the program's main).
  frmMDI* LoadedMainWindow() const { return main_window_; }

 protected:
  void closeEvent(QCloseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void cmdOK_Click();
  void cmdCancel_Click();
  void Unload();

  QList<QLabel*> lblLabels;
  QLineEdit* txtAdminName = nullptr;
  QLineEdit* txtPassword = nullptr;
  QLineEdit* txtServer = nullptr;
  QPushButton* cmdOK = nullptr;
  QPushButton* cmdCancel = nullptr;
  frmMDI* main_window_ = nullptr;
  bool unloaded_ = false;
};

}  // namespace quorvel
