#pragma once

// The instance's own file formats: database files (data and log) and backup files. Both carry a
// CRC-32 over everything before it, so a truncated or altered file is recognised.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvel_testserver {

inline constexpr uint32_t kPageBytes = 8192;

enum class FileRole : uint8_t { kData = 1, kLog = 2 };

struct DatabaseFileHeader {
  FileRole role = FileRole::kData;
  uint64_t family = 0;       // the same for the data and log file of one database
  std::string database;      // the name the database had when the file was created
  std::string logical_name;  // e.g. "Northwind" and "Northwind_log"
  uint64_t content_bytes = 0;
};

// The bytes of a database file: header, then `pages` pages of content derived from the names.
std::string EncodeDatabaseFile(const DatabaseFileHeader& header, uint32_t pages);
// The header when the bytes are a whole, unaltered database file of this server.
std::optional<DatabaseFileHeader> DecodeDatabaseFile(const std::string& bytes);
uint64_t PagesOf(uint64_t bytes);

struct BackupFileEntry {
  FileRole role = FileRole::kData;
  std::string logical_name;
  std::string original_path;
  std::string bytes;  // the whole database file
};

struct BackupSet {
  std::string database;
  int64_t created_unix = 0;
  std::vector<BackupFileEntry> files;
};

std::string EncodeBackup(const BackupSet& backup);
// The set when the bytes are a complete backup whose checksum holds and whose every file is a
// valid database file; nullopt otherwise.
std::optional<BackupSet> DecodeBackup(const std::string& bytes);

}  // namespace quorvel_testserver
