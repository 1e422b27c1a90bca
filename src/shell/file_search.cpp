#include "shell/file_search.h"

#include <dirent.h>
#include <sys/stat.h>

#include <QFile>
#include <memory>

namespace quorvel {

namespace {

bool IsHiddenName(const QString& name) { return name.startsWith(QLatin1Char('.')); }

bool IsRegularFile(const QByteArray& native_path) {
  struct stat info {};
  // stat follows a link, so a link to a file counts and a dangling link does not.
  return ::stat(native_path.constData(), &info) == 0 && S_ISREG(info.st_mode);
}

bool HasWildcards(const QString& text) {
  return text.contains(QLatin1Char('*')) || text.contains(QLatin1Char('?'));
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

bool MatchesSearchPattern(const QString& name, const QString& pattern) {
  if (pattern == QLatin1String("*.*")) return !name.isEmpty();
  // Greedy match with one backtrack point, the last '*' seen.
  qsizetype n = 0;
  qsizetype p = 0;
  qsizetype star = -1;
  qsizetype star_name = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == QLatin1Char('?') || pattern[p] == name[n])) {
      ++n;
      ++p;
    } else if (p < pattern.size() && pattern[p] == QLatin1Char('*')) {
      star = p++;
      star_name = n;
    } else if (star >= 0) {
      p = star + 1;
      n = ++star_name;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == QLatin1Char('*')) ++p;
  return p == pattern.size();
}

bool OrdinaryFileExists(const QString& path) {
  if (path.isEmpty()) return false;
  const QString name = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
  if (name.isEmpty() || IsHiddenName(name)) return false;
  return IsRegularFile(QFile::encodeName(path));
}

bool FileExists(const QString& path) {
  if (path.isEmpty()) return false;
  const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
  const QString pattern = path.mid(slash + 1);
  if (pattern.isEmpty()) return false;
  if (!HasWildcards(pattern)) return OrdinaryFileExists(path);

  // The folder part keeps its own spelling, so "/a//b" and "/" behave as the system reads them.
  const QString folder = slash < 0 ? QString() : path.left(slash + 1);
  const QByteArray native_folder = folder.isEmpty() ? QByteArray("./") : QFile::encodeName(folder);
  std::unique_ptr<DIR, DirCloser> dir(::opendir(native_folder.constData()));
  if (!dir) return false;
  while (const dirent* entry = ::readdir(dir.get())) {
    const QString name = QFile::decodeName(entry->d_name);
    if (IsHiddenName(name) || !MatchesSearchPattern(name, pattern)) continue;
    if (IsRegularFile(native_folder + entry->d_name)) return true;
  }
  return false;
}

}  // namespace quorvel
