// Attach, detach, backup and restore against real files in the data dir.

#include <gmock/gmock.h>

#include <fstream>

#include "engine_test_fixture.h"
#include "instance/formats.h"

namespace quorvel_testserver {
namespace {

using ::testing::ElementsAre;

std::string Read(const std::string& path) { return ReadWholeFile(path).value_or("<missing>"); }

void Write(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string Quoted(const std::string& text) {
  std::string out = "N'";
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

class EngineFilesTest : public EngineTest {
 protected:
  std::string mdf() const { return Path(dir_, "Harvix_Data.MDF"); }
  std::string ldf() const { return Path(dir_, "Harvix_Log.LDF"); }

  RecordingSink Attach(const std::string& name, const std::string& data, const std::string& log) {
    return Run("EXEC sp_attach_db @dbname = " + Quoted(name) + ", @filename1 = " + Quoted(data) +
               ", @filename2 = " + Quoted(log));
  }

  RecordingSink Backup(const std::string& database, const std::string& path) {
    return Run("BACKUP DATABASE [" + database + "] TO DISK = " + Quoted(path) +
               " WITH FORMAT, INIT");
  }

  RecordingSink Restore(const std::string& database, const std::string& path) {
    return Run("RESTORE DATABASE [" + database + "] FROM DISK = " + Quoted(path) + " WITH REPLACE");
  }
};

TEST_F(EngineFilesTest, SamplePairAttachesDetachesAndAttachesAgain) {
  ASSERT_TRUE(IsRegularFile(mdf()));
  ASSERT_TRUE(IsRegularFile(ldf()));
  RecordingSink sink = Attach("Harvix", mdf(), ldf());
  EXPECT_TRUE(sink.Messages().empty());
  EXPECT_EQ(sink.LastDone()->done_status, 0);
  const auto database = engine_->FindDatabase("harvix");
  ASSERT_TRUE(database);
  EXPECT_EQ(database->data_file, mdf());
  EXPECT_GE(database->id, 7);

  RecordingSink detach = Run("EXEC sp_detach_db 'Harvix', 'true'");
  EXPECT_TRUE(detach.Messages().empty());
  EXPECT_FALSE(engine_->FindDatabase("Harvix"));
  EXPECT_TRUE(IsRegularFile(mdf()));
  EXPECT_TRUE(Attach("Harvix2", mdf(), ldf()).Messages().empty());
}

TEST_F(EngineFilesTest, AttachRefusalsCarryTheirNumbers) {
  const std::string junk = Path(dir_, "junk.mdf");
  Write(junk, "not a database file");
  // An altered byte breaks the file's checksum.
  std::string altered = Read(mdf());
  altered[altered.size() / 2] ^= 0x20;
  const std::string altered_path = Path(dir_, "altered.mdf");
  Write(altered_path, altered);
  const std::string other_log = Path(dir_, "pubs_log.ldf");
  const std::string missing = Path(dir_, "missing.mdf");

  struct Case {
    std::string name, data, log;
    int32_t number;
    std::string text;
  } cases[] = {
      {"pubs", mdf(), ldf(), 1801, "Database 'pubs' already exists."},
      {"NewDb", missing, ldf(), 5105,
       "Device activation error. The physical file name '" + missing + "' may be incorrect."},
      {"NewDb", junk, ldf(), 5172,
       "The header for file '" + junk +
           "' is not a valid database file header. The PageAudit property is incorrect."},
      {"NewDb", altered_path, ldf(), 5172, ""},
      // Files another database holds open: 2000 cannot activate them either.
      {"NewDb", Path(dir_, "pubs.mdf"), Path(dir_, "pubs_log.ldf"), 5105,
       "Device activation error. The physical file name '" + Path(dir_, "pubs.mdf") +
           "' may be incorrect."},
      {"NewDb", mdf(), other_log, 5105, ""},
      {"", mdf(), ldf(), 1038, ""},
  };
  for (const auto& c : cases) {
    RecordingSink sink = Attach(c.name, c.data, c.log);
    ASSERT_EQ(sink.Messages().size(), 1u) << c.data;
    EXPECT_EQ(sink.Messages()[0].number, c.number) << c.data;
    EXPECT_EQ(sink.Messages()[0].procedure, "sp_attach_db");
    if (!c.text.empty()) {
      EXPECT_EQ(sink.Messages()[0].text, c.text);
    }
    EXPECT_TRUE(sink.LastDone()->done_status & kDoneError);
  }
  EXPECT_FALSE(engine_->FindDatabase("NewDb"));
}

TEST_F(EngineFilesTest, DetachRefusesUnknownSystemAndBusyDatabases) {
  ASSERT_TRUE(Attach("Harvix", mdf(), ldf()).Messages().empty());
  const int busy = engine_->AddSimulatedSession("WS-9", std::string("Harvix"), "sa");
  struct Case {
    const char* sql;
    int32_t number;
    const char* text;
  } cases[] = {
      {"sp_detach_db N'nope'", 15010,
       "The database 'nope' does not exist. Use sp_helpdb to show available databases."},
      {"sp_detach_db ''", 15010,
       "The database '' does not exist. Use sp_helpdb to show available databases."},
      {"EXEC sp_detach_db", 201,
       "Procedure 'sp_detach_db' expects parameter '@dbname', which was not supplied."},
      {"sp_detach_db 'master'", 7940,
       "System databases master, model, msdb, and tempdb cannot be detached."},
      {"sp_detach_db 'Harvix', 'true'", 3703,
       "Cannot detach the database 'Harvix' because it is currently in use."},
  };
  for (const auto& c : cases) {
    const auto numbers = Numbers(Run(c.sql));
    ASSERT_THAT(numbers, ElementsAre(c.number)) << c.sql;
    EXPECT_EQ(Run(c.sql).Messages()[0].text, c.text);
  }
  // A session standing in the database itself also holds it.
  engine_->RemoveSimulatedSession(busy);
  Run("USE Harvix");
  EXPECT_THAT(Numbers(Run("sp_detach_db 'Harvix'")), ElementsAre(3703));
  Run("USE master");
  EXPECT_TRUE(Run("sp_detach_db 'Harvix'").Messages().empty());
}

TEST_F(EngineFilesTest, BackupAndRestoreGiveTheFilesBackByteForByte) {
  ASSERT_TRUE(Attach("Harvix", mdf(), ldf()).Messages().empty());
  const std::string original_mdf = Read(mdf());
  const std::string original_ldf = Read(ldf());
  const std::string backup = Path(dir_, "it's a backup.dat");
  RecordingSink sink = Backup("Harvix", backup);
  EXPECT_THAT(Numbers(sink), ElementsAre(4035, 4035, 3014));
  EXPECT_EQ(sink.Messages()[0].text,
            "Processed 17 pages for database 'Harvix', file 'Harvix' on file 1.");
  EXPECT_EQ(sink.Messages()[1].text,
            "Processed 5 pages for database 'Harvix', file 'Harvix_log' on file 1.");
  EXPECT_EQ(sink.Messages()[2].text.rfind("BACKUP DATABASE successfully processed 22 pages in ", 0),
            0u);
  EXPECT_LE(sink.Messages()[2].cls, 10);
  EXPECT_EQ(sink.LastDone()->done_status & (kDoneError | kDoneCount), 0);

  Write(mdf(), "clobbered");
  Write(ldf(), "clobbered");
  RecordingSink restore = Restore("Harvix", backup);
  EXPECT_THAT(Numbers(restore), ElementsAre(4035, 4035, 3014));
  EXPECT_EQ(restore.Messages()[2].text.rfind("RESTORE DATABASE successfully processed 22 pages", 0),
            0u);
  EXPECT_EQ(Read(mdf()), original_mdf);
  EXPECT_EQ(Read(ldf()), original_ldf);
}

TEST_F(EngineFilesTest, BackupFailuresLeaveNoFile) {
  const std::string unwritable = Path(dir_, "no/such/folder/x.bak");
  RecordingSink sink = Backup("pubs", unwritable);
  ASSERT_THAT(Numbers(sink), ElementsAre(3201, 3013));
  EXPECT_EQ(sink.Messages()[0].text,
            "Cannot open backup device '" + unwritable +
                "'. Device error or device off line. See the SQL Server error log for more "
                "details.");
  EXPECT_EQ(sink.Messages()[1].text, "BACKUP DATABASE is terminating abnormally.");
  EXPECT_THAT(Numbers(Backup("pubs", dir_)), ElementsAre(3201, 3013));

  RecordingSink unknown = Backup("nope", Path(dir_, "nope.bak"));
  ASSERT_THAT(Numbers(unknown), ElementsAre(911, 3013));
  EXPECT_FALSE(IsRegularFile(Path(dir_, "nope.bak")));
  EXPECT_THAT(Numbers(Backup("tempdb", Path(dir_, "t.bak"))), ElementsAre(3147, 3013));
  // The server's own files are no backup devices.
  const std::string pubs_mdf = Read(Path(dir_, "pubs.mdf"));
  EXPECT_THAT(Numbers(Backup("master", Path(dir_, "pubs.mdf"))), ElementsAre(3201, 3013));
  EXPECT_EQ(Read(Path(dir_, "pubs.mdf")), pubs_mdf);
  EXPECT_THAT(Numbers(Backup("master", "quorvel-testserver.state")), ElementsAre(3201, 3013));
  // Only the data dir's own files are there: no temporary was left behind.
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
    EXPECT_EQ(entry.path().string().find(".tmp-"), std::string::npos) << entry.path();
  }
}

TEST_F(EngineFilesTest, DamagedBackupsAreRefusedAndChangeNothing) {
  const std::string backup = Path(dir_, "pubs.bak");
  ASSERT_THAT(Numbers(Backup("pubs", backup)), ElementsAre(4035, 4035, 3014));
  const std::string good = Read(backup);
  const std::string pubs_mdf = Read(Path(dir_, "pubs.mdf"));
  std::string altered = good;
  altered[good.size() / 3] ^= 0x01;
  const std::string not_backup = Read(Path(dir_, "pubs.mdf"));
  // Sound sets that are no database: the data file alone, or the data file twice.
  const auto set = DecodeBackup(good);
  ASSERT_TRUE(set);
  BackupSet data_only = *set;
  data_only.files.pop_back();
  BackupSet data_twice = data_only;
  data_twice.files.push_back(data_only.files[0]);
  for (const std::string& bytes :
       {good.substr(0, good.size() - 1), good.substr(0, 100), altered, not_backup, std::string(),
        EncodeBackup(data_only), EncodeBackup(data_twice)}) {
    Write(backup, bytes);
    RecordingSink sink = Restore("pubs", backup);
    ASSERT_THAT(Numbers(sink), ElementsAre(3241, 3013));
    EXPECT_EQ(sink.Messages()[0].text, "The media family on device '" + backup +
                                           "' is incorrectly formed. SQL Server cannot process "
                                           "this media family.");
    EXPECT_EQ(sink.Messages()[1].text, "RESTORE DATABASE is terminating abnormally.");
  }
  EXPECT_EQ(Read(Path(dir_, "pubs.mdf")), pubs_mdf);
  EXPECT_THAT(Numbers(Restore("pubs", Path(dir_, "absent.bak"))), ElementsAre(3201, 3013));
}

// SQL Server 7.0 closes a failed backup and a failed restore with one text.
TEST_F(EngineFilesTest, SqlServer70EndsFailedBackupsAndRestoresWithItsOwnWords) {
  Become(Generation::k70);
  const std::string unwritable = Path(dir_, "no/such/folder/x.bak");
  for (const RecordingSink& sink :
       {Backup("pubs", unwritable), Restore("pubs", unwritable), Backup("nope", unwritable)}) {
    ASSERT_EQ(sink.Messages().size(), 2u);
    EXPECT_EQ(sink.Messages()[1].number, 3013);
    EXPECT_EQ(sink.Messages()[1].text, "Backup or restore operation terminating abnormally.");
  }
}

TEST_F(EngineFilesTest, RestoreRefusesABusyDatabaseAndCreatesAMissingOne) {
  const std::string backup = Path(dir_, "pubs.bak");
  ASSERT_THAT(Numbers(Backup("pubs", backup)), ElementsAre(4035, 4035, 3014));
  const int busy = engine_->AddSimulatedSession("WS-1", std::string("pubs"), "sa");
  RecordingSink sink = Restore("pubs", backup);
  ASSERT_THAT(Numbers(sink), ElementsAre(3101, 3013));
  EXPECT_EQ(sink.Messages()[0].text,
            "Exclusive access could not be obtained because the database is in use.");
  engine_->RemoveSimulatedSession(busy);
  EXPECT_THAT(Numbers(Restore("pubs", backup)), ElementsAre(4035, 4035, 3014));
  EXPECT_THAT(Numbers(Restore("master", backup)), ElementsAre(3108, 3013));

  // A new database may not take over another database's files; MOVE puts them elsewhere.
  EXPECT_THAT(Numbers(Restore("pubs2", backup)), ElementsAre(1834, 3156, 3119, 3013));
  RecordingSink moved =
      Run("RESTORE DATABASE pubs2 FROM DISK = N'" + backup + "' WITH MOVE N'pubs' TO N'" +
          Path(dir_, "p2.mdf") + "', MOVE 'pubs_log' TO '" + Path(dir_, "p2.ldf") + "'");
  EXPECT_THAT(Numbers(moved), ElementsAre(4035, 4035, 3014));
  // Both files moved onto one path: refused before anything is written.
  RecordingSink claimed =
      Run("RESTORE DATABASE pubs3 FROM DISK = N'" + backup + "' WITH MOVE N'pubs' TO N'" +
          Path(dir_, "p3.mdf") + "', MOVE 'pubs_log' TO '" + Path(dir_, "p3.mdf") + "'");
  ASSERT_THAT(Numbers(claimed), ElementsAre(3176, 3013));
  EXPECT_EQ(claimed.Messages()[0].text,
            "File '" + Path(dir_, "p3.mdf") +
                "' is claimed by 'pubs_log'(2) and 'pubs'(1). The WITH MOVE clause can be used "
                "to relocate one or more files.");
  EXPECT_FALSE(engine_->FindDatabase("pubs3"));
  EXPECT_FALSE(std::filesystem::exists(Path(dir_, "p3.mdf")));
  RecordingSink unknown = Run("RESTORE DATABASE pubs3 FROM DISK = N'" + backup +
                              "' WITH MOVE 'nosuch' TO N'" + Path(dir_, "p3.mdf") + "'");
  ASSERT_THAT(Numbers(unknown), ElementsAre(3234, 3119, 3013));
  EXPECT_EQ(unknown.Messages()[0].text,
            "Logical file 'nosuch' is not part of database 'pubs3'. Use RESTORE FILELISTONLY to "
            "list the logical file names.");
  const auto created = engine_->FindDatabase("pubs2");
  ASSERT_TRUE(created);
  EXPECT_EQ(created->data_file, Path(dir_, "p2.mdf"));
  EXPECT_EQ(Read(created->data_file), Read(Path(dir_, "pubs.mdf")));
}

TEST_F(EngineFilesTest, ChangesSurviveARestartOnTheSameDataDir) {
  ASSERT_TRUE(Attach("Harvix", mdf(), ldf()).Messages().empty());
  ASSERT_THAT(Numbers(Run("sp_addlogin 'kept', 'pw', 'Harvix'")), ElementsAre(15298));
  // A second engine reads the state the first left after each change, while the first is still
  // running: nothing waits for a clean stop.
  auto second = MakeEngine();
  EXPECT_TRUE(second->FindDatabase("Harvix"));
  ASSERT_TRUE(second->FindLogin("kept"));
  EXPECT_EQ(second->FindLogin("kept")->default_database, "Harvix");
  EXPECT_TRUE(second->CheckPassword("kept", "pw"));
  EXPECT_FALSE(second->CheckPassword("kept", "PW"));
  // Nothing in the state file shows the password.
  EXPECT_EQ(Read(Path(dir_, "quorvel-testserver.state")).find("pw\t"), std::string::npos);
}

}  // namespace
}  // namespace quorvel_testserver
