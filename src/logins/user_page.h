#pragma once

#include <QWidget>
#include <array>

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

  // Refills cmbLogin from the server; the load calls it (public for the benchmarks).
  void FillLoginCombo();

 private:
  void CreateControls();

  QLabel* Label1 = nullptr;
  // The control array: 0 the upper frame (create a login), 1 the lower (existing logins).
  std::array<QGroupBox*, 2> fLogin{};
  QLabel* Label4 = nullptr;
  QLineEdit* txtUserLogin = nullptr;
  QLabel* Label5 = nullptr;
  QLineEdit* txtUserPassword = nullptr;
  QLabel* Label6 = nullptr;
  QComboBox* cmbRole = nullptr;
  QLabel* Label7 = nullptr;
  QComboBox* cmbBase = nullptr;
  QPushButton* cmdCreateUser = nullptr;
  QLabel* Label9 = nullptr;
  QComboBox* cmbLogin = nullptr;
  TextListModel* login_names_ = nullptr;  // cmbLogin's entries
  QPushButton* cmdDelLogin = nullptr;
  QLabel* Label8 = nullptr;
  QLineEdit* Text1 = nullptr;
  QPushButton* cmdChangePassword = nullptr;
};

}  // namespace quorvel
