#pragma once

// Plain file access for the instance: whole-file reads, atomic replacement, paths.

#include <optional>
#include <string>

namespace quorvel_testserver {

std::optional<std::string> ReadWholeFile(const std::string& path);

// Writes the bytes to a temporary file beside `path` (named `path` + ".tmp-" + random hex),
// flushes it to disk and renames it into place, so `path` holds either its old content or all of
// the new one. False with *error (and the system's error number in *os_error) when anything
// fails; the temporary file is then removed. Without `durable` nothing waits for the disk (a
// memory-only server's scratch files need not survive a crash).
bool WriteFileAtomically(const std::string& path, const std::string& bytes, std::string* error,
                         bool durable = true, int* os_error = nullptr);

// The two halves of the above, for a caller that must prepare several files before committing
// any of them: the temporary file's name, or empty on failure.
std::string WriteTemporaryBeside(const std::string& path, const std::string& bytes,
                                 std::string* error, bool durable = true, int* os_error = nullptr);
bool CommitTemporary(const std::string& temporary, const std::string& path, std::string* error,
                     bool durable = true, int* os_error = nullptr);

// Removes the temporary files an interrupted WriteFileAtomically(path, ...) left behind.
void RemoveTemporariesOf(const std::string& path);

// True for the errors that mean the disk has no room left.
bool IsOutOfSpace(int os_error);
// The bytes an unprivileged writer may still put on the file system that holds `path` (a file or
// folder, or a file yet to be created in an existing folder), and that file system's mount point.
uint64_t FreeBytesAt(const std::string& path);
std::string MountPointOf(const std::string& path);

bool IsRegularFile(const std::string& path);
bool IsDirectory(const std::string& path);
// An absolute, normalised form of the path (symbolic links resolved where the file exists), so
// two spellings of one file compare equal.
std::string CanonicalPath(const std::string& path);
// A relative path is taken relative to `base`.
std::string ResolvePath(const std::string& base, const std::string& path);
std::string JoinPath(const std::string& directory, const std::string& name);
bool MakeDirectories(const std::string& path, std::string* error);
// A fresh directory under the system's temporary folder.
std::string MakeTemporaryDirectory(const std::string& prefix);
void RemoveTree(const std::string& path);
uint64_t FileSize(const std::string& path);  // 0 when missing

}  // namespace quorvel_testserver
