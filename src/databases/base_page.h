#pragma once

#include <QString>
#include <QWidget>
#include <array>

#include "databases/base_page_state.h"

class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace quorvel {

// The Base page: attach, detach, check connection, backup and restore. The window is made anew
// at each opening; the paths it keeps between clicks live in BasePage().
class frmBase : public QWidget {
  Q_OBJECT

 public:
  explicit frmBase(QWidget* parent = nullptr);
  ~frmBase() override;

  // The load sequence: place and size, FillDatabaseCombo, the three boxes from AppSettings.
  void Load();

  void cmdPathMDF_Click();
  void cmdPathLDF_Click();
  void cmdAttach_Click();
  void cmdDetach_Click();
  void cmdCheckConnect_Click();
  void cmdFileBackup_Click();
  void cmdBackup_Click();
  void cmdRestore_Click();

 private:
  void BuildControls();
  void FillDatabaseCombo();
  // Shows the picker for a file to read; the page value takes only an answer that exists.
  void PickExistingFile(const QString& title, const QString& type_description,
                        const QString& type_pattern, QString* page_value, QLineEdit* box);
  // A refusal: the message with the exclamation icon, then the focus (and the whole text).
  void Refuse(const QString& text, QWidget* focus, bool select_all);
  // "Connections to " + name + CR LF + the host list of the last census.
  void ShowConnections(const QString& name);

  QLabel* Label1 = nullptr;
  QGroupBox* fAttach = nullptr;
  QLabel* Label2 = nullptr;
  QLineEdit* txtPathMDF = nullptr;
  QPushButton* cmdPathMDF = nullptr;
  QLabel* Label3 = nullptr;
  QLineEdit* txtPathLDF = nullptr;
  QPushButton* cmdPathLDF = nullptr;
  QLabel* Label8 = nullptr;
  QLineEdit* txtBaseName = nullptr;
  QPushButton* cmdAttach = nullptr;
  QGroupBox* fDetach = nullptr;
  std::array<QLabel*, 2> Label9{};  // the control array: 0 in fDetach, 1 in fBackup
  QComboBox* cmbBase = nullptr;
  QPushButton* cmdCheckConnect = nullptr;
  QPushButton* cmdDetach = nullptr;
  QGroupBox* fBackup = nullptr;
  QLineEdit* txtFileBackup = nullptr;
  QPushButton* cmdFileBackup = nullptr;
  QPushButton* cmdRestore = nullptr;
  QPushButton* cmdBackup = nullptr;
};

}  // namespace quorvel
