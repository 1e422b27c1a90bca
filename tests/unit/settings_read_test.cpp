#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QList>
#include <QString>
#include <QTemporaryDir>
#include <functional>

#include "shell/app_settings.h"
#include "shell/server_connection.h"
#include "support/recorder_ui_services.h"

namespace quorvel {
namespace {

class SettingsReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(folder_.isValid());
    SetProgramFolderForTest(folder_.path());
    ResetAppSettingsForTest();
    recorder_ = &testing::InstallRecorder();
    had_windir_ = qEnvironmentVariableIsSet("windir");
    saved_windir_ = qgetenv("windir");
    qunsetenv("windir");
  }
  void TearDown() override {
    SetProgramFolderForTest(QString());
    ResetAppSettingsForTest();
    if (had_windir_) {
      qputenv("windir", saved_windir_);
    } else {
      qunsetenv("windir");
    }
  }

  QString IniPath() const { return folder_.path() + "/Quorvel.ini"; }

  void WriteIni(const QByteArray& bytes) {
    QFile file(IniPath());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(bytes), bytes.size());
  }

  // Writes "[Settings]" and the lines, reads the settings, returns the record.
  const AppSettingsRecord& ReadWith(const QByteArray& lines) {
    WriteIni("[Settings]\r\n" + lines);
    ReadSettings();
    return AppSettings();
  }

  static void ExpectDefaults(const AppSettingsRecord& s) {
    EXPECT_EQ(s.ServerName, "(local)");
    EXPECT_EQ(s.UserLogin, "tevra_prog");
    EXPECT_EQ(s.UserPassword, "");
    EXPECT_EQ(s.AdminLogin, "sa");
    EXPECT_EQ(s.AdminPassword, "");
    EXPECT_EQ(s.BaseName, "Harvix");
    EXPECT_EQ(s.CommandTimeout, 90);
    EXPECT_EQ(s.FileMDF, "");
    EXPECT_EQ(s.FileLDF, "");
    EXPECT_EQ(s.FileBackup, "");
  }

  QTemporaryDir folder_;
  testing::RecorderUiServices* recorder_ = nullptr;

 private:
  bool had_windir_ = false;
  QByteArray saved_windir_;
};

TEST_F(SettingsReadTest, FieldsStartEmptyBeforeReading) {
  const AppSettingsRecord& s = AppSettings();
  EXPECT_TRUE(s.ServerName.isEmpty());
  EXPECT_TRUE(s.BaseName.isEmpty());
  EXPECT_EQ(s.CommandTimeout, 0);
}

TEST_F(SettingsReadTest, NoUsableFileGivesTheDefaultsSilently) {
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  const QString path = IniPath();
  const QList<Case> cases = {
      {"no file", [] {}},
      {"empty file", [&] { WriteIni(""); }},
      {"empty section", [&] { WriteIni("[Settings]\r\n"); }},
      {"missing section",
       [&] { WriteIni("[Other]\r\nServerName=elsewhere\r\nCommandTimeout=5\r\n"); }},
      {"only comments", [&] { WriteIni("[Settings]\r\n;ServerName=x\r\n"); }},
      {"a folder", [&] { ASSERT_TRUE(QDir().mkpath(path)); }},
      {"a pipe", [&] { ASSERT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0644), 0); }},
      {"a dangling link", [&] { ASSERT_TRUE(QFile::link(folder_.path() + "/missing.ini", path)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QFile::remove(path);
    QDir(path).removeRecursively();
    c.make();
    ResetAppSettingsForTest();
    ReadSettings();
    ExpectDefaults(AppSettings());
    EXPECT_TRUE(recorder_->messages.isEmpty());
  }
}

// The settings file the package installs lists every key with its default: reading it must give
// exactly what no file gives, also through the links the package reads it by.
TEST_F(SettingsReadTest, TheShippedFileGivesTheDefaultsThroughLinks) {
  QTemporaryDir root;
  ASSERT_TRUE(root.isValid());
  ASSERT_TRUE(QDir(root.path()).mkpath("etc/quorvel"));
  ASSERT_TRUE(QDir(root.path()).mkpath("usr/lib/quorvel"));
  ASSERT_TRUE(QFile::copy(QStringLiteral(QUORVEL_SHIPPED_SETTINGS),
                          root.filePath("etc/quorvel/Quorvel.ini")));
  ASSERT_TRUE(QFile::link("../../../etc/quorvel/Quorvel.ini",
                          root.filePath("usr/lib/quorvel/Quorvel.ini")));
  SetProgramFolderForTest(root.filePath("usr/lib/quorvel"));
  ReadSettings();
  ExpectDefaults(AppSettings());
  EXPECT_TRUE(recorder_->messages.isEmpty());
}

TEST_F(SettingsReadTest, ReadsEveryKeyInItsField) {
  const AppSettingsRecord& s = ReadWith(
      "ServerName=db.example.org,1500\r\n"
      "UserLogin=clerk\r\n"
      "UserPassword=u-pass\r\n"
      "AdminLogin=admin\r\n"
      "AdminPassword=a-pass\r\n"
      "BaseName=Stock\r\n"
      "CommandTimeout=30\r\n"
      "FileMDF=/data/stock.mdf\r\n"
      "FileLDF=/data/stock_log.ldf\r\n"
      "FileBackup=/backup/stock.bak\r\n");
  EXPECT_EQ(s.ServerName, "db.example.org,1500");
  EXPECT_EQ(s.UserLogin, "clerk");
  EXPECT_EQ(s.UserPassword, "u-pass");
  EXPECT_EQ(s.AdminLogin, "admin");
  EXPECT_EQ(s.AdminPassword, "a-pass");
  EXPECT_EQ(s.BaseName, "Stock");
  EXPECT_EQ(s.CommandTimeout, 30);
  EXPECT_EQ(s.FileMDF, "/data/stock.mdf");
  EXPECT_EQ(s.FileLDF, "/data/stock_log.ldf");
  EXPECT_EQ(s.FileBackup, "/backup/stock.bak");
  EXPECT_TRUE(recorder_->messages.isEmpty());
}

TEST_F(SettingsReadTest, PresentButEmptyKeysAreEmptyNotDefault) {
  const AppSettingsRecord& s = ReadWith(
      "ServerName=\r\nUserLogin=\r\nAdminLogin=\"\"\r\nBaseName= \t\r\nCommandTimeout=\r\n");
  EXPECT_EQ(s.ServerName, "");
  EXPECT_EQ(s.UserLogin, "");
  EXPECT_EQ(s.AdminLogin, "");
  EXPECT_EQ(s.BaseName, "");
  EXPECT_EQ(s.CommandTimeout, 0);
}

TEST_F(SettingsReadTest, NullRuleOnBothPasswords) {
  struct Case {
    QByteArray value;
    QString password;
  };
  const QList<Case> cases = {
      {"nUlL", ""},       {"NULL", ""},       {"null", ""},
      {"\"Null\"", ""},   {"NULLX", "NULLX"}, {"NULL1", "NULL1"},
      {"xnull", "xnull"}, {"nul", "nul"},     {"Secret", "Secret"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.toStdString());
    const AppSettingsRecord& s =
        ReadWith("AdminPassword=" + c.value + "\r\nUserPassword=" + c.value + "\r\n");
    EXPECT_EQ(s.AdminPassword, c.password);
    EXPECT_EQ(s.UserPassword, c.password);
  }
  // The rule is for the passwords only: a login called NULL stays.
  EXPECT_EQ(ReadWith("AdminLogin=NULL\r\n").AdminLogin, "NULL");
}

TEST_F(SettingsReadTest, CommandTimeoutFromTheFile) {
  struct Case {
    QByteArray line;
    int16_t timeout;
  };
  const QList<Case> cases = {
      {"CommandTimeout=2.5", 2},       {"CommandTimeout=3.5", 4},   {"CommandTimeout=44.5", 44},
      {"CommandTimeout=45.5", 46},     {"CommandTimeout=90s", 90},  {"CommandTimeout=1 2 0", 120},
      {"CommandTimeout=&H10", 16},     {"CommandTimeout=&O17", 15}, {"CommandTimeout=abc", 0},
      {"CommandTimeout=", 0},          {"UserLogin=x", 90},         {"CommandTimeout=1E3", 1000},
      {"CommandTimeout=99999", 32767}, {"CommandTimeout=-5", -5},   {"CommandTimeout=\"12\"", 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line.toStdString());
    EXPECT_EQ(ReadWith(c.line + "\r\n").CommandTimeout, c.timeout);
  }
}

TEST_F(SettingsReadTest, PathValuesAreExpandedOnlyWhenLongerThanFiveCharacters) {
  qputenv("windir", "/win");
  struct Case {
    QByteArray value;
    QString stored;
  };
  const QList<Case> cases = {
      {"%windir%", "/win"},    // 8 characters: expanded
      {"ab%cd%", "ab%cd%"},    // 6: through the expansion, stopped by its own test
      {"\"  ab  \"", "ab"},    // 6 with blanks kept by quotes: comes back trimmed
      {"\" x   \"", " x   "},  // 5: stored exactly as read
      {"\"%App.\"", "%App."},  // 5
      {"abcdefg", "abcdefg"},  // 7, no token
      {"%APP.PATH%/x.mdf", folder_.path() + "/x.mdf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.toStdString());
    const AppSettingsRecord& s = ReadWith("FileMDF=" + c.value + "\r\nFileLDF=" + c.value +
                                          "\r\nFileBackup=" + c.value + "\r\n");
    EXPECT_EQ(s.FileMDF, c.stored);
    EXPECT_EQ(s.FileLDF, c.stored);
    EXPECT_EQ(s.FileBackup, c.stored);
  }
}

TEST_F(SettingsReadTest, EachPathKeyKeepsItsOwnValue) {
  qputenv("ProgramFiles", "/pf");
  const AppSettingsRecord& s =
      ReadWith("FileLDF=/logs/keep.ldf\r\nFileBackup=%PROGRAMFILES%/x/%app.path%.bak\r\n");
  qunsetenv("ProgramFiles");
  EXPECT_EQ(s.FileMDF, "");
  EXPECT_EQ(s.FileLDF, "/logs/keep.ldf");
  EXPECT_EQ(s.FileBackup, "/pf/x/" + folder_.path() + ".bak");
}

TEST_F(SettingsReadTest, LongValuesAreCutTo254CharactersBeforeExpansion) {
  const QByteArray long_name(300, 'n');
  EXPECT_EQ(ReadWith("ServerName=" + long_name + "\r\n").ServerName, QString(254, 'n'));

  // A token that starts before the cut and one that lies beyond it.
  QByteArray path = QByteArray(240, 'p') + "%App.Path%" + QByteArray(40, 'q') + "%App.Path%";
  const QString expected = QString(240, 'p') + folder_.path() + QString(4, 'q');
  EXPECT_EQ(ReadWith("FileMDF=" + path + "\r\n").FileMDF, expected);

  // Characters, not bytes, are counted: 300 two-byte characters keep 254 of them.
  QByteArray wide;
  for (int i = 0; i < 300; ++i) wide += "\xC3\xA9";
  EXPECT_EQ(ReadWith("BaseName=" + wide + "\r\n").BaseName, QString(254, QChar(0xE9)));
}

TEST_F(SettingsReadTest, QuotedDuplicatedAndOddlyCasedKeys) {
  const AppSettingsRecord& s = ReadWith(
      "servername = \"  spaced server  \"\r\n"
      "SERVERNAME=second\r\n"
      "adminlogin='sa'\r\n"
      "AdminPassword=\"pa;ss\"word\"\r\n");
  EXPECT_EQ(s.ServerName, "  spaced server  ");
  EXPECT_EQ(s.AdminLogin, "sa");
  EXPECT_EQ(s.AdminPassword, "pa;ss\"word");
}

TEST_F(SettingsReadTest, WindowsAndUtf8FilesKeepNonAsciiPasswords) {
  WriteIni("[Settings]\r\nAdminPassword=p\xE4ss\x80w\xF6rd\r\n");
  ReadSettings();
  EXPECT_EQ(AppSettings().AdminPassword, QString::fromUtf8("päss€wörd"));

  WriteIni("\xEF\xBB\xBF[Settings]\r\nAdminPassword=p\xC3\xA4ss\xE2\x82\xAC\r\n");
  ReadSettings();
  EXPECT_EQ(AppSettings().AdminPassword, QString::fromUtf8("päss€"));
}

TEST_F(SettingsReadTest, ALinkToAFileAndAReadOnlyFileAreRead) {
  const QString target = folder_.path() + "/real.ini";
  {
    QFile file(target);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("[Settings]\nBaseName=Linked\n");
  }
  ASSERT_TRUE(QFile::setPermissions(target, QFileDevice::ReadOwner | QFileDevice::ReadGroup));
  ASSERT_TRUE(QFile::link(target, IniPath()));
  ReadSettings();
  EXPECT_EQ(AppSettings().BaseName, "Linked");
}

TEST_F(SettingsReadTest, AFileThatCannotBeReadIsReportedOnceAndGivesEmptyFields) {
  // Far larger than any settings file: refused instead of read into memory.
  {
    QFile file(IniPath());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_TRUE(file.resize(64LL * 1024 * 1024));
  }
  AppSettings().AdminPassword = "previous";
  ReadSettings();
  ASSERT_EQ(recorder_->messages.size(), 1);
  EXPECT_TRUE(recorder_->messages[0].text.startsWith(ErrorBoxText(QString(), {75, QString()})));
  EXPECT_TRUE(recorder_->messages[0].text.contains("Quorvel.ini"));
  EXPECT_EQ(recorder_->messages[0].icon, MessageIcon::kExclamation);
  const AppSettingsRecord& s = AppSettings();
  EXPECT_EQ(s.ServerName, "");
  EXPECT_EQ(s.AdminLogin, "");
  EXPECT_EQ(s.AdminPassword, "");
  EXPECT_EQ(s.CommandTimeout, 0);
  EXPECT_EQ(s.FileBackup, "");
}

TEST_F(SettingsReadTest, ReadProfileValueByItself) {
  WriteIni("[Settings]\nKey=value\nEmpty=\nLong=" + QByteArray(300, 'x') + "\n");
  EXPECT_EQ(ReadProfileValue(IniPath(), "settings", "KEY", "d"), "value");
  EXPECT_EQ(ReadProfileValue(IniPath(), "Settings", "Empty", "d"), "");
  EXPECT_EQ(ReadProfileValue(IniPath(), "Settings", "Absent", "d"), "d");
  EXPECT_EQ(ReadProfileValue(IniPath(), "Nope", "Key", "d"), "d");
  EXPECT_EQ(ReadProfileValue(IniPath(), "Settings", "Long", "d").size(), 254);
  EXPECT_EQ(ReadProfileValue(folder_.path() + "/none.ini", "Settings", "Key", "d"), "d");
  EXPECT_EQ(ReadProfileValue(IniPath(), "Settings", "Absent", QString(300, 'd')).size(), 254);
  EXPECT_TRUE(recorder_->messages.isEmpty());

  // A file that cannot be read: the standard box, and the empty text rather than the default.
  ASSERT_TRUE(QFile::remove(IniPath()));
  ASSERT_TRUE(QDir().mkpath(IniPath()));
  EXPECT_EQ(ReadProfileValue(IniPath(), "Settings", "Key", "d"), "");
  ASSERT_EQ(recorder_->messages.size(), 1);
  EXPECT_TRUE(recorder_->messages[0].text.startsWith(ErrorBoxText(QString(), {75, QString()})));
}

}  // namespace
}  // namespace quorvel
