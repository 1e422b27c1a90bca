// The instance's file formats and its state file, below the statements.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "instance/checksum.h"
#include "instance/files.h"
#include "instance/formats.h"
#include "instance/model.h"

namespace quorvel_testserver {
namespace {

TEST(InstanceChecksums, MatchTheirPublishedValues) {
  EXPECT_EQ(Crc32("123456789"), 0xCBF43926u);
  EXPECT_EQ(ToHex(Sha256("abc")),
            "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
  EXPECT_EQ(ToHex(Sha256(std::string(1000, 'a'))).substr(0, 16), "41EDECE42D63E8D9");
  EXPECT_EQ(FromHex(ToHex("\x01\xFFz")), "\x01\xFFz");
  EXPECT_EQ(FromHex("0G"), "");
}

TEST(InstanceFormats, DatabaseFilesRoundTripAndEveryDamageIsSeen) {
  DatabaseFileHeader header;
  header.role = FileRole::kLog;
  header.family = 0x1122334455667788ull;
  header.database = "Harvix";
  header.logical_name = "Harvix_log";
  const std::string bytes = EncodeDatabaseFile(header, 2);
  const auto decoded = DecodeDatabaseFile(bytes);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->role, FileRole::kLog);
  EXPECT_EQ(decoded->family, header.family);
  EXPECT_EQ(decoded->database, "Harvix");
  EXPECT_EQ(decoded->content_bytes, 2u * kPageBytes);
  // Any flipped byte, any cut and any extra byte is refused.
  for (size_t i = 0; i < bytes.size(); i += 97) {
    std::string damaged = bytes;
    damaged[i] ^= 0x40;
    EXPECT_FALSE(DecodeDatabaseFile(damaged)) << i;
  }
  EXPECT_FALSE(DecodeDatabaseFile(bytes.substr(0, bytes.size() - 1)));
  EXPECT_FALSE(DecodeDatabaseFile(bytes + "x"));
  EXPECT_FALSE(DecodeDatabaseFile(""));
}

TEST(InstanceFormats, BackupsRoundTripAndDamageIsSeen) {
  DatabaseFileHeader header;
  header.database = "pubs";
  header.logical_name = "pubs";
  BackupSet backup;
  backup.database = "pubs";
  backup.created_unix = 1700000000;
  backup.files.push_back(
      {FileRole::kData, "pubs", "/data/pubs.mdf", EncodeDatabaseFile(header, 1)});
  header.role = FileRole::kLog;
  header.logical_name = "pubs_log";
  backup.files.push_back(
      {FileRole::kLog, "pubs_log", "/data/pubs_log.ldf", EncodeDatabaseFile(header, 1)});
  const std::string bytes = EncodeBackup(backup);
  const auto decoded = DecodeBackup(bytes);
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->files.size(), 2u);
  EXPECT_EQ(decoded->files[1].original_path, "/data/pubs_log.ldf");
  EXPECT_EQ(decoded->files[0].bytes, backup.files[0].bytes);
  for (size_t i = 0; i < bytes.size(); i += 131) {
    std::string damaged = bytes;
    damaged[i] ^= 0x01;
    EXPECT_FALSE(DecodeBackup(damaged)) << i;
  }
  for (size_t cut : {size_t{0}, size_t{3}, bytes.size() / 2, bytes.size() - 1}) {
    EXPECT_FALSE(DecodeBackup(bytes.substr(0, cut))) << cut;
  }
  // A database file is no backup, even though its checksum holds.
  EXPECT_FALSE(DecodeBackup(backup.files[0].bytes));
}

class InstanceStateTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = MakeTemporaryDirectory("quorvel-instance-test"); }
  void TearDown() override { RemoveTree(dir_); }

  InstanceOptions Options() const {
    InstanceOptions options;
    options.data_dir = dir_;
    options.persistent = true;
    options.sa_password = "pw";
    options.sample_name = "Harvix";
    return options;
  }

  std::string dir_;
};

TEST_F(InstanceStateTest, FreshInstanceHasItsDatabasesLoginsAndSystemProcesses) {
  Instance instance;
  std::string error;
  ASSERT_TRUE(instance.Initialize(Options(), &error)) << error;
  EXPECT_EQ(instance.databases().size(), 6u);
  for (const auto& [key, database] : instance.databases()) {
    const auto bytes = ReadWholeFile(database.data_file);
    ASSERT_TRUE(bytes) << database.name;
    EXPECT_TRUE(DecodeDatabaseFile(*bytes)) << database.name;
    EXPECT_GT(database.size_kb, 0u);
  }
  EXPECT_EQ(instance.FindDatabase("NORTHWIND")->id, 6);
  EXPECT_EQ(instance.FindLogin("sa")->xstatus, kSysadmin);
  EXPECT_TRUE(instance.PasswordMatches(*instance.FindLogin("sa"), "pw"));
  EXPECT_EQ(instance.processes().size(), 10u);
  EXPECT_TRUE(IsRegularFile(JoinPath(dir_, "Harvix_Data.MDF")));
  EXPECT_TRUE(IsRegularFile(JoinPath(dir_, "Harvix_Log.LDF")));
  // Client spids start at 51 and are handed out again once free.
  const int first = instance.AddProcess(Process{});
  const int second = instance.AddProcess(Process{});
  EXPECT_EQ(first, 51);
  EXPECT_EQ(second, 52);
  instance.RemoveProcess(first);
  EXPECT_EQ(instance.AddProcess(Process{}), 51);
}

TEST_F(InstanceStateTest, StateRoundTripsNamesWithTabsAndNewlines) {
  {
    Instance instance;
    std::string error;
    ASSERT_TRUE(instance.Initialize(Options(), &error)) << error;
    ASSERT_TRUE(instance.AddLogin("odd\tname\n%", "p\tw", 5, "Deutsch"));
    instance.EditLogin("odd\tname\n%")->xstatus = kDiskadmin | kBulkadmin;
    ASSERT_TRUE(instance.Save(&error)) << error;
  }
  Instance again;
  InstanceOptions options = Options();
  options.sa_password = "changed";
  std::string error;
  ASSERT_TRUE(again.Initialize(options, &error)) << error;
  const Login* login = again.FindLogin("ODD\tNAME\n%");
  ASSERT_TRUE(login);
  EXPECT_EQ(login->name, "odd\tname\n%");
  EXPECT_EQ(login->xstatus, kDiskadmin | kBulkadmin);
  EXPECT_EQ(login->default_database_id, 5);
  EXPECT_EQ(login->language, "Deutsch");
  EXPECT_TRUE(again.PasswordMatches(*login, "p\tw"));
  // The configured sa password holds from each start on.
  EXPECT_TRUE(again.PasswordMatches(*again.FindLogin("sa"), "changed"));
}

TEST_F(InstanceStateTest, DamagedStateFileStopsTheStartWithAReason) {
  for (const std::string& text :
       {std::string("garbage"), std::string("quorvel-testserver-state 1\nlogin\tx\n"),
        std::string("quorvel-testserver-state 1\n")}) {
    std::ofstream(JoinPath(dir_, Instance::kStateFileName), std::ios::binary) << text;
    Instance instance;
    std::string error;
    EXPECT_FALSE(instance.Initialize(Options(), &error)) << text;
    EXPECT_NE(error.find("state file"), std::string::npos) << error;
  }
}

TEST_F(InstanceStateTest, AtomicWriteReplacesWholeOrNotAtAll) {
  const std::string path = JoinPath(dir_, "f.bin");
  std::string error;
  ASSERT_TRUE(WriteFileAtomically(path, "first", &error));
  ASSERT_TRUE(WriteFileAtomically(path, "second", &error));
  EXPECT_EQ(ReadWholeFile(path).value_or(""), "second");
  EXPECT_FALSE(WriteFileAtomically(JoinPath(dir_, "missing/f.bin"), "x", &error));
  EXPECT_FALSE(WriteFileAtomically(dir_, "x", &error));
  int entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir_)) ++entries;
  EXPECT_EQ(entries, 1);
}

}  // namespace
}  // namespace quorvel_testserver
