#pragma once

#include <QWidget>

namespace quorvel {

// The User page: create a login with a password, a default database and a fixed server role;
// list the server's logins.
class frmUser : public QWidget {
  Q_OBJECT

 public:
  explicit frmUser(QWidget* parent = nullptr);
  ~frmUser() override;

  // The load sequence: place and size, FillDatabaseCombo, FillLoginCombo, pre-fill, role.
  void Load();
};

}  // namespace quorvel
