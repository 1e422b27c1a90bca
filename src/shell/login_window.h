#pragma once

#include <QList>
#include <QWidget>
#include <memory>

class QLabel;
class QLineEdit;
class QPushButton;

namespace quorvel {

class frmMDI;

// The start-up window: admin name, password and server, OK and Cancel. A plain window with a
// dialog frame rather than a QDialog, which would make a button the default one.
class frmLogin : public QWidget {
  Q_OBJECT

 public:
  explicit frmLogin(QWidget* parent = nullptr);
  ~frmLogin() override;

  // The load sequence: keyboard, settings, pre-fill, LoginSucceeded false.
  void Load();

  bool LoginSucceeded = false;

  // The main window loaded by a successful OK; this window owns it for the rest of the run.
  frmMDI* LoadedMainWindow() const { return main_window_.get(); }

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void BuildControls();
  void CentreOnScreen();
  void cmdOK_Click();
  void cmdCancel_Click();

  QList<QLabel*> lblLabels;
  QLineEdit* txtAdminName = nullptr;
  QLineEdit* txtPassword = nullptr;
  QLineEdit* txtServer = nullptr;
  QPushButton* cmdOK = nullptr;
  QPushButton* cmdCancel = nullptr;
  std::unique_ptr<frmMDI> main_window_;
  bool unloaded_ = false;
};

}  // namespace quorvel
