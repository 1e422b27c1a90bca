#pragma once

#include <QWidget>

class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace quorvel {

class TextListModel;

// The User page: create a login with a password, a default database and a fixed server role;
// list the server's logins.
class frmUser : public QWidget {
  Q_OBJECT

 public:
  explicit frmUser(QWidget* parent = nullptr);
  ~frmUser() override;

  // The load sequence: place and size, FillDatabaseCombo, FillLoginCombo, pre-fill, role.
  void Load();

  // The click of cmdCreateUser.
  void cmdCreateUser_Click();

  // The indexed frame pair: 0 the upper frame (create a login), 1 the lower (existing logins).
  QGroupBox* fLogin(int index) const;

  // Refills cmbLogin from the server; the load calls it (public for the benchmarks).
  void FillLoginCombo();

 private:
  void CreateControls();

  QLabel* Label1_ = nullptr;
  QGroupBox* fLogin_[2] = {nullptr, nullptr};
  QLabel* Label4_ = nullptr;
  QLineEdit* txtUserLogin_ = nullptr;
  QLabel* Label5_ = nullptr;
  QLineEdit* txtUserPassword_ = nullptr;
  QLabel* Label6_ = nullptr;
  QComboBox* cmbRole_ = nullptr;
  QLabel* Label7_ = nullptr;
  QComboBox* cmbBase_ = nullptr;
  QPushButton* cmdCreateUser_ = nullptr;
  QLabel* Label9_ = nullptr;
  QComboBox* cmbLogin_ = nullptr;
  TextListModel* login_names_ = nullptr;  // cmbLogin's entries
  QPushButton* cmdDelLogin_ = nullptr;
  QLabel* Label8_ = nullptr;
  QLineEdit* Text1_ = nullptr;
  QPushButton* cmdChangePassword_ = nullptr;
};

}  // namespace quorvel
