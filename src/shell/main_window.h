#pragma once

#include <QMainWindow>
#include <QVariant>

#include "shell/data_access_error.h"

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

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  template <typename Page>
  void OpenPage();
  QAction* AddMenuCommand(const char* name, const QString& caption, void (frmMDI::*handler)());

  void PlaceWindow();

  QMdiArea* mdi_area_ = nullptr;
  bool placed_ = false;
};

// Closes every open window of the program except frmMDI; errors are passed over.
void UnloadChildForms();

// The program's version as the build knows it.
int VersionMajor();
int VersionMinor();
int VersionRevision();

// What the title gains after "   Server: " for the server-name query's value: a text as it is,
// a number in decimal, null nothing; any other kind of value is a type mismatch (13).
Result<QString> ServerNameForTitle(const QVariant& value);

}  // namespace quorvel
