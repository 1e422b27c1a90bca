// Backup and Restore against the test server, with real database and backup files.
#include "base_page_fixture.h"
#include "shell/server_connection.h"

namespace quorvel::testing {
namespace {

class BasePageBackupTest : public BasePageTest {
 protected:
  // Attaches a sample pair under the name through the page, so its files are the test's own.
  quorvel_testserver::SampleFiles AttachSample(const QString& name) {
    const auto pair = SamplePair("Sample");
    Box("txtPathMDF")->setText(QString::fromStdString(pair.mdf));
    Box("txtPathLDF")->setText(QString::fromStdString(pair.ldf));
    Box("txtBaseName")->setText(name);
    Click("cmdAttach");
    EXPECT_TRUE(OnServer(name));
    return pair;
  }

  void PickBackupFile(const QString& path) {
    recorder_->QueueSaveFileAnswer(path);
    Click("cmdFileBackup");
    EXPECT_EQ(BasePage().ChosenFileBackup, path);
  }

  // Forget what the preparation showed and sent.
  void StartWatching() {
    recorder_->Clear();
    (*server_)->ClearStatementLog();
  }
};

TEST_F(BasePageBackupTest, RestoreBringsBackTheBytesOfTheBackup) {
  OpenPage();
  const QString name = "a]b'c";
  const auto pair = AttachSample(name);
  const QString mdf = QString::fromStdString(pair.mdf);
  const QByteArray original = ReadFile(mdf);
  ASSERT_FALSE(original.isEmpty());
  const QString backup = server_->ScratchDir() + "/it's [1].bak";
  PickBackupFile(backup);
  Select(name);

  StartWatching();
  Click("cmdBackup");
  ExpectMessage("Backup complete!", MessageIcon::kNone);
  EXPECT_EQ(OnlyMessage().pointer_while_shown, Pointer::kDefault);
  EXPECT_EQ(recorder_->CurrentPointer(), Pointer::kDefault);
  EXPECT_FALSE(ReadFile(backup).isEmpty());

  // The data changes on the server's side after the backup.
  QByteArray changed = original;
  changed.append("rows written after the backup");
  changed[changed.size() / 2] = static_cast<char>(~changed[changed.size() / 2]);
  WriteFile(mdf, changed);
  ASSERT_NE(ReadFile(mdf), original);

  StartWatching();
  Click("cmdRestore");
  ExpectMessage("Restore complete!", MessageIcon::kNone);
  // The hourglass stays while the outcome is open and goes when it closes.
  EXPECT_EQ(OnlyMessage().pointer_while_shown, Pointer::kHourglass);
  EXPECT_EQ(recorder_->CurrentPointer(), Pointer::kDefault);
  EXPECT_EQ(ReadFile(mdf), original);
  EXPECT_TRUE(OnServer(name));
  EXPECT_EQ(Combo()->currentText(), name);
  // Neither operation refreshes the list or touches the page state.
  EXPECT_EQ(SentCount("sp_databases"), 0);
  EXPECT_EQ(BasePage().ChosenFileBackup, backup);
}

TEST_F(BasePageBackupTest, RefusesBeforeSendingAnything) {
  struct RefusalRow {
    const char* button;
    bool picked;
    bool selected;
    const char* message;
    const char* focus;
    bool select_all;
  };
  const RefusalRow rows[] = {
      {"cmdBackup", false, true, "FileName for backup-file not found!", "txtFileBackup", true},
      {"cmdBackup", false, false, "FileName for backup-file not found!", "txtFileBackup", true},
      {"cmdBackup", true, false, "Name Base not found!", "cmbBase", false},
      {"cmdRestore", false, true, "Backup-File not found!", "txtFileBackup", true},
      {"cmdRestore", false, false, "Backup-File not found!", "txtFileBackup", true},
      {"cmdRestore", true, false, "Name Base not found!", "cmbBase", false},
  };
  for (const RefusalRow& row : rows) {
    SCOPED_TRACE(std::string(row.button) + " " + row.message);
    ResetBasePageForTest();
    OpenPage();
    if (row.picked) PickBackupFile(server_->ScratchDir() + "/refused.bak");
    if (!row.selected) Combo()->setCurrentIndex(-1);
    StartWatching();
    Click(row.button);
    ExpectMessage(row.message, MessageIcon::kExclamation);
    QWidget* focus =
        row.focus == std::string("cmbBase") ? static_cast<QWidget*>(Combo()) : Box(row.focus);
    ExpectFocus(focus, row.select_all);
    EXPECT_TRUE((*server_)->StatementLog().empty());
    EXPECT_TRUE(recorder_->pointer_changes.isEmpty());
  }
  // The box shows the configured path, but only a picked file counts; its text gets selected.
  ResetBasePageForTest();
  OpenPage();
  Click("cmdBackup");
  QTRY_COMPARE(Box("txtFileBackup")->selectedText(), QString("/srv/configured/Harvix.bak"));
}

TEST_F(BasePageBackupTest, RestoreRefusedWhileTheDatabaseHasConnections) {
  (*server_)->AddSimulatedSession("WS-ONE", std::string("pubs"));
  (*server_)->AddSimulatedSession("WS-TWO", std::string("pubs"));
  OpenPage();
  PickBackupFile(server_->ScratchDir() + "/pubs.bak");
  Select("pubs");
  StartWatching();
  Click("cmdRestore");
  ExpectMessage("Connections to pubs\r\nWS-ONE\r\nWS-TWO\r\n", MessageIcon::kExclamation);
  EXPECT_EQ(SentCount("sp_who"), 1);
  EXPECT_EQ(SentCount("RESTORE"), 0);
  EXPECT_TRUE(recorder_->pointer_changes.isEmpty());
}

// Whether the database is in use cannot be told: nothing is restored over it.
TEST_F(BasePageBackupTest, RestoreSendsNothingWhenTheCensusFails) {
  (*server_)->AddSimulatedSession("WS-ONE", std::string("pubs"));
  OpenPage();
  PickBackupFile(server_->ScratchDir() + "/pubs.bak");
  Select("pubs");
  StartWatching();
  (*server_)->InjectFault(FailFault("sp_who", 50321, "census refused"));
  Click("cmdRestore");
  ExpectMessage("Error N 50321\r\ncensus refused", MessageIcon::kExclamation);
  EXPECT_EQ(SentCount("sp_who"), 1);
  EXPECT_EQ(SentCount("RESTORE"), 0);
  EXPECT_TRUE(recorder_->pointer_changes.isEmpty());
}

TEST_F(BasePageBackupTest, RestoreOfAFileWithoutBackupReportsTheServersError) {
  OpenPage();
  const QString junk = server_->ScratchDir() + "/junk.bak";
  WriteFile(junk, "no backup in here");
  PickBackupFile(junk);
  Select("pubs");
  StartWatching();
  Click("cmdRestore");
  const RecordedMessage message = OnlyMessage();
  EXPECT_TRUE(
      message.text.startsWith("Restore failed!\r\nError N3241\r\nThe media family on "
                              "device"))
      << message.text.toStdString();
  EXPECT_EQ(message.icon, MessageIcon::kExclamation);
  EXPECT_EQ(message.pointer_while_shown, Pointer::kHourglass);
  EXPECT_EQ(recorder_->CurrentPointer(), Pointer::kDefault);
  EXPECT_TRUE(OnServer("pubs"));

  // A picked file that does not exist: accepted by the picker, refused by the server.
  recorder_->Clear();
  PickBackupFile(server_->ScratchDir() + "/never written.bak");
  Click("cmdRestore");
  EXPECT_TRUE(OnlyMessage().text.startsWith("Restore failed!\r\nError N3201\r\n"))
      << OnlyMessage().text.toStdString();
  EXPECT_EQ(recorder_->CurrentPointer(), Pointer::kDefault);
}

TEST_F(BasePageBackupTest, BackupToAnUnwritablePathReportsTheServersText) {
  OpenPage();
  PickBackupFile(server_->ScratchDir() + "/no such folder/x.bak");
  Select("pubs");
  StartWatching();
  Click("cmdBackup");
  const RecordedMessage message = OnlyMessage();
  EXPECT_TRUE(message.text.startsWith("Backup failed!\r\nCannot open backup device"))
      << message.text.toStdString();
  EXPECT_EQ(message.icon, MessageIcon::kExclamation);
  EXPECT_EQ(message.pointer_while_shown, Pointer::kDefault);
  EXPECT_EQ(recorder_->CurrentPointer(), Pointer::kDefault);
}

// The outcome rests on the records-affected count alone: a run the server completes with a count
// of 0 is a failure with an empty last error, and a refusal keeps its number and its sign.
TEST_F(BasePageBackupTest, OutcomeFollowsTheCountAndTheLastError) {
  struct FaultRow {
    const char* button;
    quorvel_testserver::Fault fault;
    QString message;
  };
  const FaultRow rows[] = {
      {"cmdBackup", CountFault("BACKUP", 0), "Backup failed!\r\n"},
      {"cmdRestore", CountFault("RESTORE", 0), "Restore failed!\r\nError N0\r\n"},
      {"cmdRestore", FailFault("RESTORE", -5, "a negative one"),
       "Restore failed!\r\nError N-5\r\na negative one"},
      {"cmdBackup", FailFault("BACKUP", 3201, "first", {{3013, "second"}}),
       "Backup failed!\r\nfirst\r\nsecond"},
      {"cmdBackup", CountFault("BACKUP", 7), "Backup complete!"},
  };
  OpenPage();
  const QString backup = server_->ScratchDir() + "/faults.bak";
  PickBackupFile(backup);
  Select("pubs");
  StartWatching();
  Click("cmdBackup");  // a real backup, so Restore has something to read
  ExpectMessage("Backup complete!", MessageIcon::kNone);
  for (const FaultRow& row : rows) {
    SCOPED_TRACE(row.message.toStdString());
    StartWatching();
    (*server_)->InjectFault(row.fault);
    Click(row.button);
    const bool failed = row.message.contains("failed");
    ExpectMessage(row.message, failed ? MessageIcon::kExclamation : MessageIcon::kNone);
    EXPECT_EQ(recorder_->CurrentPointer(), Pointer::kDefault);
    EXPECT_EQ(RecordsAffected() != 0, !failed);
  }
}

}  // namespace
}  // namespace quorvel::testing
