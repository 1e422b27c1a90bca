#pragma once

#include <QMainWindow>

class QMdiArea;
class QAction;

namespace quorvel {

// The MDI parent: Base, User, Table and Exit; hosts one borderless page at a time.
class frmMDI : public QMainWindow {
  Q_OBJECT

 public:
  explicit frmMDI(QWidget* parent = nullptr);
  ~frmMDI() override;

  // The load sequence: place and size, version in the title, the server's name.
  void Load();

  QMdiArea* ClientArea() const { return mdi_area_; }

  void mBase_Click();
  void mUser_Click();
  void mTable_Click();
  void mExit_Click();

 private:
  QMdiArea* mdi_area_ = nullptr;
};

// Closes every open window of the program except frmMDI; errors are passed over.
void UnloadChildForms();

// The program's version as the build knows it.
int VersionMajor();
int VersionMinor();
int VersionRevision();

}  // namespace quorvel
