#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QList>
#include <QString>
#include <QTemporaryDir>

#include "shell/file_search.h"

namespace quorvel {
namespace {

class FileSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    Touch("data.mdf");
    Touch(".hidden.mdf");
    Touch("a[1].mdf");
    Touch("only.ldf");
    Touch("read_only.mdf");
    ASSERT_TRUE(QFile::setPermissions(Path("read_only.mdf"), QFileDevice::ReadOwner));
    ASSERT_TRUE(QDir().mkpath(Path("folder.mdf")));
    ASSERT_TRUE(QDir().mkpath(Path("we*ird?")));
    Touch("we*ird?/inside.mdf");
    ASSERT_TRUE(QDir().mkpath(Path(".hidden_dir")));
    Touch(".hidden_dir/visible.mdf");
    ASSERT_EQ(::mkfifo(QFile::encodeName(Path("pipe.fifo")).constData(), 0644), 0);
    ASSERT_TRUE(QFile::link(Path("data.mdf"), Path("link.lnk")));
    ASSERT_TRUE(QFile::link(Path("nowhere"), Path("dangling.lnk")));
    ASSERT_TRUE(QFile::link(Path("folder.mdf"), Path("dirlink.dlk")));
  }

  QString Path(const QString& name) const { return dir_.path() + "/" + name; }
  void Touch(const QString& name) {
    QFile file(Path(name));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << name.toStdString();
  }

  QTemporaryDir dir_;
};

TEST_F(FileSearchTest, FindsOnlyOrdinaryFiles) {
  struct Case {
    QString name;
    bool exists;
  };
  const QList<Case> cases = {
      {"data.mdf", true},
      {"read_only.mdf", true},
      {"link.lnk", true},                 // a link to an ordinary file
      {"a[1].mdf", true},                 // brackets are no wildcards
      {"we*ird?/inside.mdf", true},       // wildcards in a folder name are that folder's name
      {".hidden_dir/visible.mdf", true},  // only the entry itself counts as hidden or not
      {".hidden.mdf", false},
      {"folder.mdf", false},
      {"dirlink.dlk", false},
      {"pipe.fifo", false},
      {"dangling.lnk", false},
      {"missing.mdf", false},
      {"DATA.MDF", false},  // the file system's letter case
      {"data.mdf/", false},
      {"", false},
      {"nofolder/data.mdf", false},
      // As search patterns.
      {"*.mdf", true},
      {"d?ta.mdf", true},
      {"d*", true},
      {"*", true},
      {"*.*", true},
      {"a[1]*", true},
      {"*.ldf", true},
      {"d?a.mdf", false},
      {"x*", false},
      {".hid*", false},      // matches only the hidden file
      {"folder*", false},    // only a folder
      {"pipe*", false},      // only a pipe
      {"dangling*", false},  // only a dangling link
      {"dirlink*", false},   // only a link to a folder
      {"*.mdf?", false},
      {"nofolder/*", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.toStdString());
    EXPECT_EQ(FileExists(c.name.isEmpty() ? QString() : Path(c.name)), c.exists);
  }
  EXPECT_FALSE(FileExists(QString()));
  EXPECT_TRUE(FileExists(dir_.path() + "//data.mdf"));
}

TEST_F(FileSearchTest, ASocketIsNoOrdinaryFile) {
  const QByteArray path = QFile::encodeName(Path("sock.s"));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(static_cast<size_t>(path.size()), sizeof(address.sun_path));
  memcpy(address.sun_path, path.constData(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  EXPECT_FALSE(FileExists(Path("sock.s")));
  EXPECT_FALSE(FileExists(Path("sock*")));
  ::close(fd);
}

TEST_F(FileSearchTest, RelativePathsStartAtTheCurrentFolder) {
  const QString previous = QDir::currentPath();
  ASSERT_TRUE(QDir::setCurrent(dir_.path()));
  EXPECT_TRUE(FileExists("data.mdf"));
  EXPECT_TRUE(FileExists("*.ldf"));
  EXPECT_FALSE(FileExists("folder.mdf"));
  ASSERT_TRUE(QDir::setCurrent(previous));
}

TEST(FileSearchPatternTest, WildcardsMatchAsInAFirstFileSearch) {
  struct Case {
    QString name;
    QString pattern;
    bool match;
  };
  const QList<Case> cases = {
      {"abc", "abc", true},   {"abc", "a?c", true},      {"abc", "a*", true},
      {"abc", "*c", true},    {"abc", "*b*", true},      {"abc", "a*b*c", true},
      {"abc", "a**c", true},  {"abc", "?", false},       {"abc", "????", false},
      {"abc", "ab", false},   {"abc", "abcd*", false},   {"abc", "*.*", true},
      {"a.b.c", "*.c", true}, {"aXbXc", "a*b*d", false}, {"abc", "ABC", false},
      {"", "*", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE((c.name + " ~ " + c.pattern).toStdString());
    EXPECT_EQ(MatchesSearchPattern(c.name, c.pattern), c.match);
  }
}

}  // namespace
}  // namespace quorvel
