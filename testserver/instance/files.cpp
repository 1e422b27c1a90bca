#include "instance/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "instance/checksum.h"

namespace quorvel_testserver {

namespace fs = std::filesystem;

namespace {

bool WriteAll(int fd, const std::string& bytes) {
  size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    written += static_cast<size_t>(n);
  }
  return true;
}

void SyncDirectoryOf(const std::string& path) {
  const std::string directory = fs::path(path).parent_path().string();
  const int fd = ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

}  // namespace

std::optional<std::string> ReadWholeFile(const std::string& path) {
  if (!IsRegularFile(path)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return content.str();
}

namespace {

constexpr const char* kTemporaryInfix = ".tmp-";

bool Failed(int code, std::string* error, int* os_error) {
  if (error) *error = std::strerror(code);
  if (os_error) *os_error = code;
  return false;
}

}  // namespace

std::string WriteTemporaryBeside(const std::string& path, const std::string& bytes,
                                 std::string* error, bool durable, int* os_error) {
  const std::string temporary = path + kTemporaryInfix + ToHex(RandomBytes(6));
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    Failed(errno, error, os_error);
    return {};
  }
  const bool ok = WriteAll(fd, bytes) && (!durable || ::fsync(fd) == 0);
  const int saved_errno = errno;
  // A delayed write error (a full disk on some file systems) shows only on close.
  const bool closed = ::close(fd) == 0;
  if (!ok || !closed) {
    const int code = ok ? errno : saved_errno;
    ::unlink(temporary.c_str());
    Failed(code, error, os_error);
    return {};
  }
  return temporary;
}

bool CommitTemporary(const std::string& temporary, const std::string& path, std::string* error,
                     bool durable, int* os_error) {
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int code = errno;
    ::unlink(temporary.c_str());
    return Failed(code, error, os_error);
  }
  if (durable) SyncDirectoryOf(path);
  return true;
}

bool WriteFileAtomically(const std::string& path, const std::string& bytes, std::string* error,
                         bool durable, int* os_error) {
  if (IsDirectory(path)) return Failed(EISDIR, error, os_error);
  const std::string temporary = WriteTemporaryBeside(path, bytes, error, durable, os_error);
  return !temporary.empty() && CommitTemporary(temporary, path, error, durable, os_error);
}

void RemoveTemporariesOf(const std::string& path) {
  const fs::path target(path);
  const std::string prefix = target.filename().string() + kTemporaryInfix;
  std::error_code ec;
  fs::directory_iterator it(target.parent_path().empty() ? fs::path(".") : target.parent_path(),
                            ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
        it->is_regular_file(ec)) {
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
}

bool IsOutOfSpace(int os_error) {
  return os_error == ENOSPC || os_error == EDQUOT || os_error == EFBIG;
}

namespace {

// The nearest folder of `path` that exists: the file itself or one of its parents.
std::string ExistingAncestor(const std::string& path) {
  fs::path at = fs::absolute(path);
  std::error_code ec;
  while (!fs::exists(at, ec) && at.has_parent_path() && at != at.parent_path()) {
    at = at.parent_path();
  }
  return at.string();
}

}  // namespace

uint64_t FreeBytesAt(const std::string& path) {
  struct statvfs info {};
  if (::statvfs(ExistingAncestor(path).c_str(), &info) != 0) return 0;
  return static_cast<uint64_t>(info.f_bavail) * info.f_frsize;
}

std::string MountPointOf(const std::string& path) {
  fs::path at = ExistingAncestor(path);
  struct stat here {};
  if (::stat(at.c_str(), &here) != 0) return at.string();
  // Up the folders for as long as they are on the same device.
  while (at.has_parent_path() && at != at.parent_path()) {
    struct stat parent {};
    if (::stat(at.parent_path().c_str(), &parent) != 0 || parent.st_dev != here.st_dev) break;
    at = at.parent_path();
  }
  return at.string();
}

bool IsRegularFile(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::is_regular_file(path, ec);
}

bool IsDirectory(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::is_directory(path, ec);
}

std::string CanonicalPath(const std::string& path) {
  std::error_code ec;
  fs::path result = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (ec) return fs::path(path).lexically_normal().string();
  return result.string();
}

std::string ResolvePath(const std::string& base, const std::string& path) {
  if (path.empty() || fs::path(path).is_absolute() || base.empty()) return path;
  return (fs::path(base) / path).string();
}

std::string JoinPath(const std::string& directory, const std::string& name) {
  return (fs::path(directory) / name).string();
}

bool MakeDirectories(const std::string& path, std::string* error) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec && !IsDirectory(path)) {
    if (error) *error = ec.message();
    return false;
  }
  return true;
}

std::string MakeTemporaryDirectory(const std::string& prefix) {
  std::error_code ec;
  std::string pattern = (fs::temp_directory_path(ec) / (prefix + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

void RemoveTree(const std::string& path) {
  std::error_code ec;
  if (!path.empty()) fs::remove_all(path, ec);
}

uint64_t FileSize(const std::string& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

}  // namespace quorvel_testserver
