#include <gtest/gtest.h>

#include <QFileInfo>
#include <QList>
#include <QString>
#include <cmath>
#include <cstdint>
#include <limits>

#include "shell/app_settings.h"

namespace quorvel {
namespace {

TEST(SettingsNumberTest, LenientReadingThenRoundingIntoTheSixteenBitField) {
  struct Case {
    QString text;
    double read;
    int16_t field;
  };
  const QList<Case> cases = {
      {"90", 90, 90},
      {"2.5", 2.5, 2},
      {"3.5", 3.5, 4},
      {"44.5", 44.5, 44},
      {"45.5", 45.5, 46},
      {"-2.5", -2.5, -2},
      {"-3.5", -3.5, -4},
      {"1.49", 1.49, 1},
      {".5", 0.5, 0},
      {"1.", 1, 1},
      {"90s", 90, 90},
      {"45,5", 45, 45},
      {"1 2 0", 120, 120},
      {" \t-\t1 5", -15, -15},
      {"+7", 7, 7},
      {"&H10", 16, 16},
      {"&h1f", 31, 31},
      {"&O17", 15, 15},
      {"&o78", 7, 7},
      {"&H", 0, 0},
      {"&X1", 0, 0},
      {"abc", 0, 0},
      {"", 0, 0},
      {"-", 0, 0},
      {".", 0, 0},
      {"1E3", 1000, 1000},
      {"1e+2", 100, 100},
      {"25E-1", 2.5, 2},
      {"1D2", 100, 100},
      {"7E", 7, 7},
      {"7E+", 7, 7},
      {"1 E 2", 100, 100},
      {"32767", 32767, 32767},
      {"32767.5", 32767.5, 32767},
      {"-32768", -32768, -32768},
      // Outside the field's range the value is clamped to its nearest end.
      {"99999", 99999, 32767},
      {"-99999", -99999, -32768},
      {"&HFFFF", 65535, 32767},
      {"1E999", std::numeric_limits<double>::infinity(), 32767},
      {"-1E999", -std::numeric_limits<double>::infinity(), -32768},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.toStdString());
    const double read = ReadLenientNumber(c.text);
    EXPECT_DOUBLE_EQ(read, c.read);
    EXPECT_EQ(ToCommandTimeout(read), c.field);
  }
  EXPECT_EQ(ToCommandTimeout(std::nan("")), 0);
}

class PathTokensTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_windir_ = qgetenv("windir");
    saved_program_files_ = qgetenv("ProgramFiles");
    had_windir_ = qEnvironmentVariableIsSet("windir");
    had_program_files_ = qEnvironmentVariableIsSet("ProgramFiles");
    qunsetenv("windir");
    qunsetenv("ProgramFiles");
  }
  void TearDown() override {
    SetProgramFolderForTest(QString());
    Restore("windir", had_windir_, saved_windir_);
    Restore("ProgramFiles", had_program_files_, saved_program_files_);
  }
  static void Restore(const char* name, bool had, const QByteArray& value) {
    if (had) {
      qputenv(name, value);
    } else {
      qunsetenv(name);
    }
  }

 private:
  QByteArray saved_windir_;
  QByteArray saved_program_files_;
  bool had_windir_ = false;
  bool had_program_files_ = false;
};

TEST_F(PathTokensTest, ExpandsEveryTokenInAnyLetterCase) {
  SetProgramFolderForTest("/opt/tools");
  qputenv("windir", "/win");
  qputenv("ProgramFiles", "/progs");
  struct Case {
    QString in;
    QString out;
  };
  const QList<Case> cases = {
      {"%App.Path%/data.mdf", "/opt/tools/data.mdf"},
      {"%app.path%/a/%APP.PATH%/b", "/opt/tools/a//opt/tools/b"},
      {"%PROGRAMFILES%/x/%app.path%.bak", "/progs/x//opt/tools.bak"},
      {"%WinDir%", "/win"},
      {"%windir%%windir%", "/win/win"},
      {"%windir", "%windir"},
      {"no tokens here", "no tokens here"},
      // Only the length test trims; the expansion works on the text as passed in.
      {"  %windir%/x  ", "  /win/x  "},
      // Six characters or fewer after trimming come back trimmed, unexpanded.
      {"  abcdef  ", "abcdef"},
      {"%a%b%c", "%a%b%c"},
      {"  ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in.toStdString());
    EXPECT_EQ(ExpandPathTokens(c.in), c.out);
  }
}

TEST_F(PathTokensTest, UnsetVariablesExpandToNothingAndTheRootKeepsItsSeparator) {
  SetProgramFolderForTest("/");
  EXPECT_EQ(ExpandPathTokens("%windir%/System32"), "/System32");
  EXPECT_EQ(ExpandPathTokens("%ProgramFiles%"), "");
  EXPECT_EQ(ExpandPathTokens("%App.Path%/data.mdf"), "//data.mdf");
  EXPECT_EQ(SettingsFilePath(), "//Quorvel.ini");
}

TEST_F(PathTokensTest, AVariableHoldingALaterTokenIsExpandedByTheLaterStep) {
  SetProgramFolderForTest("/here");
  qputenv("windir", "%ProgramFiles%/%App.Path%");
  qputenv("ProgramFiles", "/pf");
  EXPECT_EQ(ExpandPathTokens("%windir%/x"), "/pf//here/x");
}

TEST(ProgramFolderTest, KeepsNoTrailingSeparatorExceptAtTheRoot) {
  EXPECT_EQ(FolderOfExecutable("/opt/quorvel/quorvel"), "/opt/quorvel");
  EXPECT_EQ(FolderOfExecutable("/usr/bin/quorvel"), "/usr/bin");
  EXPECT_EQ(FolderOfExecutable("/quorvel"), "/");
}

TEST(ProgramFolderTest, IsTheFolderOfTheRunningExecutable) {
  SetProgramFolderForTest(QString());
  const QString folder = ProgramFolder();
  ASSERT_FALSE(folder.isEmpty());
  EXPECT_FALSE(folder.endsWith('/'));
  EXPECT_TRUE(QFileInfo(QStringLiteral("/proc/self/exe"))
                  .canonicalFilePath()
                  .startsWith(folder + QLatin1Char('/')));
  EXPECT_EQ(SettingsFilePath(), folder + "/Quorvel.ini");
}

}  // namespace
}  // namespace quorvel
