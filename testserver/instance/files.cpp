#include "instance/files.h"

#include <fcntl.h>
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

std::string WriteTemporaryBeside(const std::string& path, const std::string& bytes,
                                 std::string* error, bool durable) {
  const std::string temporary = path + ".tmp-" + ToHex(RandomBytes(6));
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (error) *error = std::strerror(errno);
    return {};
  }
  const bool ok = WriteAll(fd, bytes) && (!durable || ::fsync(fd) == 0);
  const int saved_errno = errno;
  ::close(fd);
  if (!ok) {
    ::unlink(temporary.c_str());
    if (error) *error = std::strerror(saved_errno);
    return {};
  }
  return temporary;
}

bool CommitTemporary(const std::string& temporary, const std::string& path, std::string* error,
                     bool durable) {
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    if (error) *error = std::strerror(errno);
    ::unlink(temporary.c_str());
    return false;
  }
  if (durable) SyncDirectoryOf(path);
  return true;
}

bool WriteFileAtomically(const std::string& path, const std::string& bytes, std::string* error,
                         bool durable) {
  if (IsDirectory(path)) {
    if (error) *error = "is a directory";
    return false;
  }
  const std::string temporary = WriteTemporaryBeside(path, bytes, error, durable);
  return !temporary.empty() && CommitTemporary(temporary, path, error, durable);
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
