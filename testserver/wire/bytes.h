#pragma once

// Little helpers to build and read TDS byte strings. Integers on the wire are little-endian except
// the packet header's length and the PRELOGIN option table.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel_testserver::wire {

class ByteWriter {
 public:
  explicit ByteWriter(std::string* out) : out_(out) {}

  void U8(uint8_t v) { out_->push_back(static_cast<char>(v)); }
  void U16(uint16_t v) {
    const char b[2] = {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
    out_->append(b, 2);
  }
  void U32(uint32_t v) {
    const char b[4] = {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF),
                       static_cast<char>((v >> 16) & 0xFF), static_cast<char>(v >> 24)};
    out_->append(b, 4);
  }
  void U64(uint64_t v) {
    U32(v & 0xFFFFFFFFu);
    U32(v >> 32);
  }
  void U16Be(uint16_t v) {
    U8(v >> 8);
    U8(v & 0xFF);
  }
  void Bytes(std::string_view bytes) { out_->append(bytes); }
  size_t size() const { return out_->size(); }
  // Overwrites a USHORT written earlier (token lengths known only at the end).
  void PatchU16(size_t at, uint16_t v) {
    (*out_)[at] = static_cast<char>(v & 0xFF);
    (*out_)[at + 1] = static_cast<char>(v >> 8);
  }

 private:
  std::string* out_;
};

// Every read is bounds-checked; after the first failed read ok() stays false and reads give 0.
class ByteReader {
 public:
  explicit ByteReader(std::string_view data) : data_(data) {}

  bool ok() const { return ok_; }
  size_t pos() const { return pos_; }
  size_t remaining() const { return ok_ ? data_.size() - pos_ : 0; }
  bool AtEnd() const { return remaining() == 0; }

  uint8_t U8() {
    if (!Need(1)) return 0;
    return static_cast<uint8_t>(data_[pos_++]);
  }
  uint16_t U16() {
    if (!Need(2)) return 0;
    uint16_t lo = U8();
    uint16_t hi = U8();
    return static_cast<uint16_t>(lo | (hi << 8));
  }
  uint32_t U32() {
    if (!Need(4)) return 0;
    uint32_t lo = U16();
    uint32_t hi = U16();
    return lo | (hi << 16);
  }
  uint64_t U64() {
    if (!Need(8)) return 0;
    uint64_t lo = U32();
    uint64_t hi = U32();
    return lo | (hi << 32);
  }
  uint16_t U16Be() {
    if (!Need(2)) return 0;
    uint16_t hi = U8();
    uint16_t lo = U8();
    return static_cast<uint16_t>((hi << 8) | lo);
  }
  std::string_view Bytes(size_t n) {
    if (!Need(n)) return {};
    std::string_view v = data_.substr(pos_, n);
    pos_ += n;
    return v;
  }
  void Skip(size_t n) { Bytes(n); }
  uint8_t PeekU8() const { return ok_ && pos_ < data_.size() ? data_[pos_] : 0; }
  void Fail() { ok_ = false; }

 private:
  bool Need(size_t n) {
    if (!ok_ || data_.size() - pos_ < n) {
      ok_ = false;
      return false;
    }
    return true;
  }

  std::string_view data_;
  size_t pos_ = 0;
  bool ok_ = true;
};

}  // namespace quorvel_testserver::wire
