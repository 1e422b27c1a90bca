#include "instance/formats.h"

#include <string_view>

#include "instance/checksum.h"

namespace quorvel_testserver {

namespace {

constexpr std::string_view kDatabaseMagic = "QVRLDBF\x1A";
constexpr std::string_view kBackupMagic = "QVRLBAK\x1A";
constexpr uint32_t kFormatVersion = 1;
constexpr uint32_t kMaxNameBytes = 4096;

class Writer {
 public:
  void Bytes(std::string_view data) { out_.append(data); }
  void U8(uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void U32(uint32_t v) {
    for (int i = 0; i < 4; ++i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
  void U64(uint64_t v) {
    for (int i = 0; i < 8; ++i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
  void Text(std::string_view text) {
    U32(static_cast<uint32_t>(text.size()));
    Bytes(text);
  }
  void Checksum() { U32(Crc32(out_)); }
  std::string& out() { return out_; }

 private:
  std::string out_;
};

class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  bool Bytes(size_t count, std::string_view* out) {
    if (data_.size() - pos_ < count) return false;
    *out = data_.substr(pos_, count);
    pos_ += count;
    return true;
  }
  bool U8(uint8_t* v) {
    std::string_view b;
    if (!Bytes(1, &b)) return false;
    *v = static_cast<uint8_t>(b[0]);
    return true;
  }
  bool U32(uint32_t* v) {
    std::string_view b;
    if (!Bytes(4, &b)) return false;
    *v = 0;
    for (int i = 3; i >= 0; --i) *v = (*v << 8) | static_cast<uint8_t>(b[i]);
    return true;
  }
  bool U64(uint64_t* v) {
    std::string_view b;
    if (!Bytes(8, &b)) return false;
    *v = 0;
    for (int i = 7; i >= 0; --i) *v = (*v << 8) | static_cast<uint8_t>(b[i]);
    return true;
  }
  bool Text(std::string* text, uint32_t max_bytes = kMaxNameBytes) {
    uint32_t size = 0;
    std::string_view b;
    if (!U32(&size) || size > max_bytes || !Bytes(size, &b)) return false;
    text->assign(b);
    return true;
  }
  size_t pos() const { return pos_; }
  size_t remaining() const { return data_.size() - pos_; }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

// The checksum is the last four bytes and covers everything before them.
bool ChecksumHolds(std::string_view bytes) {
  if (bytes.size() < 4) return false;
  Reader tail(bytes.substr(bytes.size() - 4));
  uint32_t stored = 0;
  tail.U32(&stored);
  return Crc32(bytes.substr(0, bytes.size() - 4)) == stored;
}

bool ValidRole(uint8_t role) {
  return role == static_cast<uint8_t>(FileRole::kData) ||
         role == static_cast<uint8_t>(FileRole::kLog);
}

}  // namespace

uint64_t PagesOf(uint64_t bytes) { return (bytes + kPageBytes - 1) / kPageBytes; }

std::string EncodeDatabaseFile(const DatabaseFileHeader& header, uint32_t pages) {
  Writer w;
  w.Bytes(kDatabaseMagic);
  w.U32(kFormatVersion);
  w.U8(static_cast<uint8_t>(header.role));
  w.U64(header.family);
  w.Text(header.database);
  w.Text(header.logical_name);
  const uint64_t content_bytes = uint64_t{pages} * kPageBytes;
  w.U64(content_bytes);
  // Deterministic filler, different per file, so a swapped or mixed-up file is told apart.
  uint32_t seed = Crc32(header.logical_name, static_cast<uint32_t>(header.family));
  std::string content(content_bytes, '\0');
  for (auto& byte : content) {
    seed = seed * 1664525u + 1013904223u;
    byte = static_cast<char>(seed >> 24);
  }
  w.Bytes(content);
  w.Checksum();
  return std::move(w.out());
}

std::optional<DatabaseFileHeader> DecodeDatabaseFile(const std::string& bytes) {
  Reader r(bytes);
  std::string_view magic;
  uint32_t version = 0;
  uint8_t role = 0;
  DatabaseFileHeader header;
  if (!r.Bytes(kDatabaseMagic.size(), &magic) || magic != kDatabaseMagic || !r.U32(&version) ||
      version != kFormatVersion || !r.U8(&role) || !ValidRole(role) || !r.U64(&header.family) ||
      !r.Text(&header.database) || !r.Text(&header.logical_name) || !r.U64(&header.content_bytes)) {
    return std::nullopt;
  }
  if (r.remaining() != header.content_bytes + 4 || !ChecksumHolds(bytes)) return std::nullopt;
  header.role = static_cast<FileRole>(role);
  return header;
}

std::string EncodeBackup(const BackupSet& backup) {
  Writer w;
  w.Bytes(kBackupMagic);
  w.U32(kFormatVersion);
  w.Text(backup.database);
  w.U64(static_cast<uint64_t>(backup.created_unix));
  w.U32(static_cast<uint32_t>(backup.files.size()));
  for (const auto& file : backup.files) {
    w.U8(static_cast<uint8_t>(file.role));
    w.Text(file.logical_name);
    w.Text(file.original_path);
    w.U64(file.bytes.size());
    w.Bytes(file.bytes);
  }
  w.Checksum();
  return std::move(w.out());
}

std::optional<BackupSet> DecodeBackup(const std::string& bytes) {
  if (!ChecksumHolds(bytes)) return std::nullopt;
  Reader r(std::string_view(bytes).substr(0, bytes.size() - 4));
  std::string_view magic;
  uint32_t version = 0;
  uint64_t created = 0;
  uint32_t count = 0;
  BackupSet backup;
  if (!r.Bytes(kBackupMagic.size(), &magic) || magic != kBackupMagic || !r.U32(&version) ||
      version != kFormatVersion || !r.Text(&backup.database) || !r.U64(&created) ||
      !r.U32(&count) || count == 0 || count > 16) {
    return std::nullopt;
  }
  backup.created_unix = static_cast<int64_t>(created);
  for (uint32_t i = 0; i < count; ++i) {
    BackupFileEntry file;
    uint8_t role = 0;
    uint64_t size = 0;
    std::string_view content;
    if (!r.U8(&role) || !ValidRole(role) || !r.Text(&file.logical_name) ||
        !r.Text(&file.original_path) || !r.U64(&size) || size > r.remaining() ||
        !r.Bytes(size, &content)) {
      return std::nullopt;
    }
    file.role = static_cast<FileRole>(role);
    file.bytes.assign(content);
    const auto header = DecodeDatabaseFile(file.bytes);
    if (!header || header->role != file.role) return std::nullopt;
    backup.files.push_back(std::move(file));
  }
  if (r.remaining() != 0) return std::nullopt;
  return backup;
}

}  // namespace quorvel_testserver
