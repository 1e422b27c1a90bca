// Nothing is acknowledged that is not saved: a change whose state cannot be written fails as
// SQL Server 2000 fails on a full or read-only master and leaves the instance as it was, before
// and after a restart; a restore that cannot write its files keeps the old ones; a start sweeps
// what an interrupted write left behind.

#include <gmock/gmock.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "engine_test_fixture.h"

namespace quorvel_testserver {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

enum class Refusal { kFull, kReadOnly };

// The data dir on a small tmpfs of its own where the test may mount one (as root can), so it can
// be filled up or made read-only; elsewhere a plain folder that can only be made read-only (which
// root would still write to).
class DurabilityTest : public EngineTest {
 protected:
  void SetUp() override {
    dir_ = MakeTemporaryDirectory("quorvel-durability-test");
    ASSERT_FALSE(dir_.empty());
    mounted_ =
        ::mount("tmpfs", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=4m,mode=0700") == 0;
    engine_ = MakeEngine();
    session_ = OpenAs("sa", "secret");
  }

  void TearDown() override {
    engine_.reset();
    if (mounted_ && ::umount(dir_.c_str()) != 0) ::umount2(dir_.c_str(), MNT_DETACH);
    ::chmod(dir_.c_str(), 0700);
    RemoveTree(dir_);
  }

  // Makes every further write in the data dir fail; false (the test then skips) where that
  // cannot be arranged here.
  bool Refuse(Refusal refusal) {
    refusal_ = refusal;
    if (mounted_ && refusal == Refusal::kFull) {
      std::ofstream filler(Path(dir_, "filler"), std::ios::binary);
      const std::string block(64 * 1024, 'x');
      while (filler.write(block.data(), block.size())) {
      }
      return true;
    }
    if (mounted_) {
      return ::mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV,
                     nullptr) == 0;
    }
    return refusal == Refusal::kReadOnly && ::geteuid() != 0 && ::chmod(dir_.c_str(), 0500) == 0;
  }

  void Allow() {
    if (mounted_ && refusal_ == Refusal::kFull) std::filesystem::remove(Path(dir_, "filler"));
    if (mounted_ && refusal_ == Refusal::kReadOnly) {
      ::mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT | MS_NOSUID | MS_NODEV, nullptr);
    }
    ::chmod(dir_.c_str(), 0700);
  }

  void Restart() {
    engine_.reset();
    engine_ = MakeEngine();
    session_ = OpenAs("sa", "secret");
  }

  int32_t NotSaved() const { return refusal_ == Refusal::kFull ? 9002 : 3906; }

  // What the state file keeps, as the engine reports it.
  std::string Model() const {
    std::string text;
    for (const auto& login : engine_->Logins()) {
      text += "login " + login.name + " " + login.default_database + " " +
              std::to_string(login.xstatus) + "\n";
    }
    for (const auto& database : engine_->Databases()) {
      text += "database " + database.name + " " + database.data_file + "\n";
    }
    return text;
  }

  std::vector<std::string> TemporaryFiles() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      const std::string name = entry.path().filename().string();
      if (name.find(".tmp-") != std::string::npos) names.push_back(name);
    }
    return names;
  }

  bool mounted_ = false;
  Refusal refusal_ = Refusal::kFull;
};

class ChangeNotSavedTest : public DurabilityTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(ChangeNotSavedTest, FailsTheStatementAndLeavesTheInstanceAsItWas) {
  Run("EXEC sp_addlogin 'bob', 'old-secret'");
  const std::string before = Model();
  if (!Refuse(GetParam())) GTEST_SKIP() << "cannot make the data dir refuse writes here";
  const std::string mdf = Path(dir_, "Harvix_Data.MDF");
  const std::string ldf = Path(dir_, "Harvix_Log.LDF");
  const std::vector<std::string> changes = {
      "EXEC sp_addlogin 'ann', 'secret'",
      "EXEC sp_addsrvrolemember 'bob', 'dbcreator'",
      "EXEC sp_password NULL, 'new-secret', 'bob'",
      "EXEC sp_droplogin 'bob'",
      "EXEC sp_detach_db 'pubs'",
      "EXEC sp_attach_db 'Harvix', N'" + mdf + "', N'" + ldf + "'",
  };
  for (const std::string& sql : changes) {
    const RecordingSink sink = Run(sql);
    // The error alone: no "New login created." or the like before it.
    EXPECT_THAT(Numbers(sink), ElementsAre(NotSaved())) << sql;
    EXPECT_TRUE(sink.LastDone()->done_status & kDoneError) << sql;
    EXPECT_EQ(Model(), before) << sql;
  }
  EXPECT_TRUE(engine_->CheckPassword("bob", "old-secret"));
  EXPECT_THAT(TemporaryFiles(), ElementsAre());

  // A restart on the refusing disk finds the same instance, and so does one after.
  Restart();
  EXPECT_EQ(Model(), before);
  Allow();
  Restart();
  EXPECT_EQ(Model(), before);
  EXPECT_TRUE(engine_->CheckPassword("bob", "old-secret"));
  // With room again a change is saved as usual.
  EXPECT_THAT(Numbers(Run("EXEC sp_addlogin 'ann', 'secret'")), ElementsAre(15298));
  Restart();
  EXPECT_TRUE(engine_->CheckPassword("ann", "secret"));
}

INSTANTIATE_TEST_SUITE_P(FullOrReadOnly, ChangeNotSavedTest,
                         ::testing::Values(Refusal::kFull, Refusal::kReadOnly),
                         [](const auto& info) {
                           return std::string(info.param == Refusal::kFull ? "Full" : "ReadOnly");
                         });

TEST_F(DurabilityTest, RestoreThatCannotWriteItsFilesKeepsThemAndTheInstance) {
  const std::string backup_dir = MakeTemporaryDirectory("quorvel-durability-backup");
  // Removed however the test ends, a failed ASSERT too.
  const struct RemovedAtEnd {
    std::string path;
    ~RemovedAtEnd() { RemoveTree(path); }
  } backup_dir_removal{backup_dir};
  const std::string backup = Path(backup_dir, "pubs.bak");
  ASSERT_THAT(Numbers(Run("BACKUP DATABASE pubs TO DISK = N'" + backup + "'")),
              ElementsAre(4035, 4035, 3014));
  const auto pubs = engine_->FindDatabase("pubs");
  ASSERT_TRUE(pubs);
  const std::string data_before = ReadWholeFile(pubs->data_file).value_or("");
  const std::string before = Model();
  struct Case {
    Refusal refusal;
    std::vector<int32_t> numbers;
  };
  for (const Case& c : {Case{Refusal::kFull, {3257, 3119, 3013}},
                        Case{Refusal::kReadOnly, {5105, 3156, 3119, 3013}}}) {
    if (!Refuse(c.refusal)) continue;
    const std::vector<std::string> restores = {
        "RESTORE DATABASE pubs FROM DISK = N'" + backup + "' WITH REPLACE",
        "RESTORE DATABASE Fresh FROM DISK = N'" + backup + "' WITH MOVE 'pubs' TO N'" +
            Path(dir_, "fresh.mdf") + "', MOVE 'pubs_log' TO N'" + Path(dir_, "fresh.ldf") + "'",
    };
    for (const std::string& sql : restores) {
      const RecordingSink sink = Run(sql);
      EXPECT_THAT(Numbers(sink), ElementsAreArray(c.numbers)) << sql;
      if (c.refusal == Refusal::kFull) {
        const std::string text = sink.Messages().at(0).text;
        EXPECT_EQ(text.rfind("There is insufficient free space on disk volume '" + dir_ + "'", 0),
                  0u)
            << text;
      }
      EXPECT_EQ(Model(), before) << sql;
      EXPECT_EQ(ReadWholeFile(pubs->data_file).value_or(""), data_before);
      EXPECT_FALSE(std::filesystem::exists(Path(dir_, "fresh.mdf")));
      EXPECT_THAT(TemporaryFiles(), ElementsAre());
    }
    Restart();
    EXPECT_EQ(Model(), before);
    Allow();
  }
}

// A backup to a disk without room fails in its write, one to a folder it cannot write to as a
// device it cannot open; neither leaves a file behind.
TEST_F(DurabilityTest, BackupThatCannotWriteItsFileSaysWhyAndLeavesNothing) {
  const std::string backup = Path(dir_, "pubs.bak");
  struct Case {
    Refusal refusal;
    std::vector<int32_t> numbers;
    std::string text;
  };
  for (const Case& c :
       {Case{Refusal::kFull,
             {3202, 3013},
             "Write on '" + backup +
                 "' failed, status = 112. See the SQL Server error log for more details."},
        Case{Refusal::kReadOnly,
             {3201, 3013},
             "Cannot open backup device '" + backup +
                 "'. Device error or device off line. See the SQL Server error log for more "
                 "details."}}) {
    if (!Refuse(c.refusal)) continue;
    const RecordingSink sink = Run("BACKUP DATABASE pubs TO DISK = N'" + backup + "'");
    EXPECT_THAT(Numbers(sink), ElementsAreArray(c.numbers));
    EXPECT_EQ(sink.Messages().at(0).text, c.text);
    EXPECT_FALSE(std::filesystem::exists(backup));
    EXPECT_THAT(TemporaryFiles(), ElementsAre());
    Allow();
  }
}

TEST_F(EngineTest, StartRemovesTemporaryStateFilesThatAnInterruptedWriteLeft) {
  engine_.reset();
  const std::string leftover = Path(dir_, "quorvel-testserver.state.tmp-0123456789ab");
  const std::string other = Path(dir_, "notes.state.tmp-0123456789ab");
  std::ofstream(leftover, std::ios::binary) << std::string(1200 * 1024, 'x');
  std::ofstream(other, std::ios::binary) << "kept";
  engine_ = MakeEngine();
  EXPECT_FALSE(std::filesystem::exists(leftover));
  EXPECT_TRUE(std::filesystem::exists(other));
  EXPECT_TRUE(engine_->FindLogin("sa"));
}

}  // namespace
}  // namespace quorvel_testserver
