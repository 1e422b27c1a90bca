#include "databases/base_page.h"

#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "databases/base_statements.h"
#include "databases/catalogue.h"
#include "databases/census.h"
#include "databases/database_combo.h"
#include "databases/save_file_dialog.h"
#include "shell/app_settings.h"
#include "shell/controls.h"
#include "shell/file_search.h"
#include "shell/server_connection.h"
#include "shell/trim.h"
#include "shell/twips.h"
#include "shell/ui_services.h"

namespace quorvel {
namespace {

constexpr QLatin1String kCrLf("\r\n");

void ShowPageMessage(const QString& text, MessageIcon icon) {
  Ui().ShowMessage(text, QString::fromLatin1(kProgramTitle), icon);
}

// Runs one statement of the page with RecordsAffected as its records-affected value: 0 before
// the call and 0 after a failure, whatever the connection wrote on the way.
Status RunCounted(const QString& statement) {
  RecordsAffected() = 0;
  int32_t count = 0;
  auto result = ExecuteOnServer(statement, &count);
  if (!result.ok()) return result.error();
  RecordsAffected() = count;
  return Status::Ok();
}

}  // namespace

frmBase::frmBase(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("frmBase"));
  setFont(ProgramFont());
  BuildControls();
}

frmBase::~frmBase() = default;

// Places and sizes in twips, each control relative to its frame, as the page's layout gives them.
// Each box and list is named by the label before it; the "..." buttons by the path they pick.
void frmBase::BuildControls() {
  const QFont plain = ProgramFont();
  const QFont bold = ProgramFont(kWindowPoints, true);
  const QFont small_bold = ProgramFont(kSmallPoints, true);
  // The page's labels stand centred against the boxes beside them.
  const Qt::Alignment beside = Qt::AlignLeft | Qt::AlignVCenter;

  Label1 = MakeLabel(this, "Label1", "Base", 240, 120, 11295, 375,
                     ProgramFont(kHeadingPoints, true), Qt::AlignCenter);

  fAttach = MakeFrame(this, "fAttach", "Attach", 120, 600, 11415, 1695, plain);
  Label2 = MakeLabel(fAttach, "Label2", "MDF-file", 120, 240, 1095, 360, bold, beside);
  txtPathMDF = MakeTextBox(fAttach, "txtPathMDF", 1320, 240, 9375, 360, plain);
  Label2->setBuddy(txtPathMDF);
  cmdPathMDF = MakeButton(fAttach, "cmdPathMDF", "...", 10800, 240, 495, 360, bold);
  cmdPathMDF->setAccessibleName(QStringLiteral("Choose the MDF-file"));
  Label3 = MakeLabel(fAttach, "Label3", "LDF-file", 120, 720, 1095, 360, bold, beside);
  txtPathLDF = MakeTextBox(fAttach, "txtPathLDF", 1320, 720, 9375, 360, plain);
  Label3->setBuddy(txtPathLDF);
  cmdPathLDF = MakeButton(fAttach, "cmdPathLDF", "...", 10800, 720, 495, 360, bold);
  cmdPathLDF->setAccessibleName(QStringLiteral("Choose the LDF-file"));
  Label8 = MakeLabel(fAttach, "Label8", "Base Name", 120, 1200, 1215, 360, bold, beside);
  txtBaseName = MakeTextBox(fAttach, "txtBaseName", 1320, 1200, 2055, 360, plain);
  Label8->setBuddy(txtBaseName);
  txtBaseName->setMaxLength(15);
  cmdAttach = MakeButton(fAttach, "cmdAttach", "Attach", 9240, 1200, 2055, 375, bold);

  fDetach = MakeFrame(this, "fDetach", "Detach", 120, 2400, 11415, 735, plain);
  Label9[0] = MakeLabel(fDetach, "Label9", "Base", 240, 240, 1095, 360, bold, beside);
  SetControlIndex(Label9[0], 0);
  cmbBase = MakeList(fDetach, "cmbBase", 1320, 240, 2295, 360, bold);
  Label9[0]->setBuddy(cmbBase);
  cmdCheckConnect =
      MakeButton(fDetach, "cmdCheckConnect", "Check connection", 7185, 240, 2055, 375, small_bold);
  cmdDetach = MakeButton(fDetach, "cmdDetach", "Detach", 9240, 240, 2055, 375, bold);

  fBackup = MakeFrame(this, "fBackup", "Backup", 120, 3240, 11415, 1215, ProgramFont(kSmallPoints));
  Label9[1] = MakeLabel(fBackup, "Label9", "File Backup", 120, 240, 1215, 360, bold, beside);
  SetControlIndex(Label9[1], 1);
  txtFileBackup = MakeTextBox(fBackup, "txtFileBackup", 1320, 240, 9375, 360, plain);
  Label9[1]->setBuddy(txtFileBackup);
  txtFileBackup->setReadOnly(true);
  txtFileBackup->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  cmdFileBackup = MakeButton(fBackup, "cmdFileBackup", "...", 10800, 240, 495, 360, bold);
  cmdFileBackup->setAccessibleName(QStringLiteral("Choose the backup file"));
  cmdRestore = MakeButton(fBackup, "cmdRestore", "Restore", 7185, 720, 2055, 375, small_bold);
  cmdBackup = MakeButton(fBackup, "cmdBackup", "Backup", 9240, 720, 2055, 375, small_bold);

  connect(cmdPathMDF, &QPushButton::clicked, this, &frmBase::cmdPathMDF_Click);
  connect(cmdPathLDF, &QPushButton::clicked, this, &frmBase::cmdPathLDF_Click);
  connect(cmdAttach, &QPushButton::clicked, this, &frmBase::cmdAttach_Click);
  connect(cmdDetach, &QPushButton::clicked, this, &frmBase::cmdDetach_Click);
  connect(cmdCheckConnect, &QPushButton::clicked, this, &frmBase::cmdCheckConnect_Click);
  connect(cmdFileBackup, &QPushButton::clicked, this, &frmBase::cmdFileBackup_Click);
  connect(cmdBackup, &QPushButton::clicked, this, &frmBase::cmdBackup_Click);
  connect(cmdRestore, &QPushButton::clicked, this, &frmBase::cmdRestore_Click);
}

void frmBase::Load() {
  PlaceInTwips(this, 0, 0, 11700, 7800);
  FillDatabaseCombo();
  const AppSettingsRecord& settings = AppSettings();
  txtPathMDF->setText(settings.FileMDF);
  txtPathLDF->setText(settings.FileLDF);
  txtFileBackup->setText(settings.FileBackup);
}

void frmBase::FillDatabaseCombo() { quorvel::FillDatabaseCombo(cmbBase, ReselectRule::kBasePage); }

void frmBase::Refuse(const QString& text, QWidget* focus, bool select_all) {
  ShowPageMessage(text, MessageIcon::kExclamation);
  focus->setFocus(Qt::OtherFocusReason);
  if (select_all) SelectAllText();
}

void frmBase::ShowConnections(const QString& name) {
  ShowPageMessage(QStringLiteral("Connections to ") + name + kCrLf + ResultTextForDisplay(),
                  MessageIcon::kExclamation);
}

void frmBase::PickExistingFile(const QString& title, const QString& type_description,
                               const QString& type_pattern, QString* page_value, QLineEdit* box) {
  const QString answer =
      TrimSpaces(ShowSaveFileDialog(QString(), box->text(), title, QStringLiteral("All files"),
                                    QStringLiteral("*.*"), type_description, type_pattern));
  if (FileExists(answer)) *page_value = answer;
  box->setText(*page_value);
}

void frmBase::cmdPathMDF_Click() {
  PickExistingFile(QStringLiteral("Enter name MDF-file"), QStringLiteral("MDF"),
                   QStringLiteral("*.mdf"), &BasePage().ChosenPathMDF, txtPathMDF);
}

void frmBase::cmdPathLDF_Click() {
  PickExistingFile(QStringLiteral("Enter name LDF-file"), QStringLiteral("LDF"),
                   QStringLiteral("*.LDF"), &BasePage().ChosenPathLDF, txtPathLDF);
}

void frmBase::cmdAttach_Click() {
  BasePageState& state = BasePage();
  // Each box is trimmed only when its turn comes, so a refusal leaves the later boxes as typed.
  state.ChosenPathMDF = TrimSpaces(txtPathMDF->text());
  txtPathMDF->setText(state.ChosenPathMDF);
  if (!FileExists(state.ChosenPathMDF)) {
    Refuse(QStringLiteral("File ") + state.ChosenPathMDF + QStringLiteral(" not found!"),
           txtPathMDF, true);
    return;
  }
  state.ChosenPathLDF = TrimSpaces(txtPathLDF->text());
  txtPathLDF->setText(state.ChosenPathLDF);
  if (!FileExists(state.ChosenPathLDF)) {
    Refuse(QStringLiteral("File ") + state.ChosenPathLDF + QStringLiteral(" not found!"),
           txtPathLDF, true);
    return;
  }
  const QString name = TrimSpaces(txtBaseName->text());
  txtBaseName->setText(name);
  if (name.isEmpty()) {
    Refuse(QStringLiteral("Base Name not found!"), txtBaseName, false);
    return;
  }
  // Kept for the rest of the run, also when the attach is refused below: the next refill
  // selects this name.
  AppSettings().BaseName = name;
  if (LoadDatabaseList(name)) {
    Refuse(QStringLiteral("Duplicate Base Name in Server!"), txtBaseName, true);
    return;
  }

  Ui().SetPointer(Pointer::kHourglass);
  const Status status = RunCounted(AttachStatement(name, state.ChosenPathMDF, state.ChosenPathLDF));
  Ui().SetPointer(Pointer::kDefault);
  if (!status.ok()) {
    ShowErrorBox(QString(), status.error());
  } else {
    ShowPageMessage(RecordsAffected() != 0 ? QStringLiteral("Ok!") : QStringLiteral("Error!"),
                    MessageIcon::kNone);
  }
  FillDatabaseCombo();
}

void frmBase::cmdDetach_Click() {
  Ui().SetPointer(Pointer::kHourglass);
  const Status status = RunCounted(DetachStatement(cmbBase->currentText()));
  Ui().SetPointer(Pointer::kDefault);
  if (!status.ok()) {
    // The list stays as it is: the database is most likely still there.
    ShowErrorBox(QString(), status.error());
    return;
  }
  // Success is the no-count answer of a system procedure, not any non-zero count as in Attach.
  ShowPageMessage(RecordsAffected() == -1 ? QStringLiteral("Ok!") : QStringLiteral("Error!"),
                  MessageIcon::kNone);
  FillDatabaseCombo();
}

void frmBase::cmdCheckConnect_Click() {
  const QString name = cmbBase->currentText();
  const Result<int16_t> count = CountConnections(name);
  if (!count) {
    // A census that failed says nothing about who is connected.
    ShowErrorBox(QString(), count.error());
  } else if (count.value() > 0) {
    ShowConnections(name);
  } else {
    ShowPageMessage(QStringLiteral("Ok!") + kCrLf + QStringLiteral("Connection not found!"),
                    MessageIcon::kInformation);
  }
}

void frmBase::cmdFileBackup_Click() {
  // A new file is welcome here: Backup creates it.
  const QString answer = TrimSpaces(
      ShowSaveFileDialog(QStringLiteral("Dorrel_Test_Temp_Backup.dat"), txtFileBackup->text(),
                         QStringLiteral("Enter name backup-file"), QStringLiteral("All files"),
                         QStringLiteral("*.*"), QStringLiteral("DAT"), QStringLiteral("*.dat")));
  BasePageState& state = BasePage();
  if (!answer.isEmpty()) state.ChosenFileBackup = answer;
  txtFileBackup->setText(state.ChosenFileBackup);
}

void frmBase::cmdBackup_Click() {
  const QString file = BasePage().ChosenFileBackup;
  if (file.isEmpty()) {
    Refuse(QStringLiteral("FileName for backup-file not found!"), txtFileBackup, true);
    return;
  }
  const QString name = cmbBase->currentText();
  if (name.isEmpty()) {
    Refuse(QStringLiteral("Name Base not found!"), cmbBase, false);
    return;
  }

  Ui().SetPointer(Pointer::kHourglass);
  DataAccessError last_error;
  if (const Status status = RunCounted(BackupStatement(name, file)); !status.ok()) {
    last_error = status.error();
  }
  Ui().SetPointer(Pointer::kDefault);
  if (RecordsAffected() != 0) {
    ShowPageMessage(QStringLiteral("Backup complete!"), MessageIcon::kNone);
  } else {
    ShowPageMessage(QStringLiteral("Backup failed!") + kCrLf + last_error.description,
                    MessageIcon::kExclamation);
  }
}

void frmBase::cmdRestore_Click() {
  const QString file = BasePage().ChosenFileBackup;
  if (file.isEmpty()) {
    Refuse(QStringLiteral("Backup-File not found!"), txtFileBackup, true);
    return;
  }
  const QString name = cmbBase->currentText();
  if (name.isEmpty()) {
    Refuse(QStringLiteral("Name Base not found!"), cmbBase, false);
    return;
  }
  // Nothing is restored over a database that may be in use: a census that failed stops it too.
  const Result<int16_t> count = CountConnections(name);
  if (!count) {
    ShowErrorBox(QString(), count.error());
    return;
  }
  if (count.value() > 0) {
    ShowConnections(name);
    return;
  }

  Ui().SetPointer(Pointer::kHourglass);
  DataAccessError last_error;
  if (const Status status = RunCounted(RestoreStatement(name, file)); !status.ok()) {
    last_error = status.error();
  }
  // The hourglass stays over the page while the outcome is shown.
  if (RecordsAffected() != 0) {
    ShowPageMessage(QStringLiteral("Restore complete!"), MessageIcon::kNone);
  } else {
    ShowPageMessage(QStringLiteral("Restore failed!") + kCrLf + QStringLiteral("Error N") +
                        QString::number(last_error.number) + kCrLf + last_error.description,
                    MessageIcon::kExclamation);
  }
  Ui().SetPointer(Pointer::kDefault);
}

}  // namespace quorvel
