#pragma once

// Plain file access for the instance: whole-file reads, atomic replacement, paths.

#include <optional>
#include <string>

namespace quorvel_testserver {

std::optional<std::string> ReadWholeFile(const std::string& path);

// Writes the bytes to a temporary file beside `path`, flushes it to disk and renames it into
// place, so `path` holds either its old content or all of the new one. False with *error when
// anything fails; the temporary file is then removed. Without `durable` nothing waits for the
// disk (a memory-only server's scratch files need not survive a crash).
bool WriteFileAtomically(const std::string& path, const std::string& bytes, std::string* error,
                         bool durable = true);

// The two halves of the above, for a caller that must prepare several files before committing
// any of them: the temporary file's name, or empty on failure.
std::string WriteTemporaryBeside(const std::string& path, const std::string& bytes,
                                 std::string* error, bool durable = true);
bool CommitTemporary(const std::string& temporary, const std::string& path, std::string* error,
                     bool durable = true);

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
