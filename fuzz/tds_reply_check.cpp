#include "tds_reply_check.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace quorvel_fuzz {
namespace {

constexpr size_t kHeaderSize = 8;
constexpr size_t kMaxPacketSize = 32768;
constexpr size_t kLoginPacketSize = 4096;  // until the login reply announces another

// Reads little-endian values; a read past the end marks the reader failed.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  bool ok() const { return ok_; }
  size_t pos() const { return pos_; }
  size_t left() const { return ok_ ? data_.size() - pos_ : 0; }
  uint64_t Int(size_t bytes) {
    if (!Need(bytes)) return 0;
    uint64_t v = 0;
    for (size_t i = 0; i < bytes; ++i)
      v |= uint64_t{static_cast<uint8_t>(data_[pos_ + i])} << (8 * i);
    pos_ += bytes;
    return v;
  }
  std::string_view Bytes(size_t n) {
    if (!Need(n)) return {};
    std::string_view v = data_.substr(pos_, n);
    pos_ += n;
    return v;
  }

 private:
  bool Need(size_t n) {
    if (!ok_ || data_.size() - pos_ < n) ok_ = false;
    return ok_;
  }
  std::string_view data_;
  size_t pos_ = 0;
  bool ok_ = true;
};

struct Column {
  uint8_t type = 0;
  size_t size = 0;  // fixed size, INTN/DATETIMN size, or the text's maximum bytes
};

bool IsText(uint8_t t) { return t == 0xE7 || t == 0xEF || t == 0xA7 || t == 0xAF; }
bool IsUnicodeText(uint8_t t) { return t == 0xE7 || t == 0xEF; }
bool IsPaddedText(uint8_t t) { return t == 0xEF || t == 0xAF; }

std::optional<size_t> FixedSize(uint8_t t) {
  switch (t) {
    case 0x30:  // INT1
    case 0x32:  // BIT
      return 1;
    case 0x34:  // INT2
      return 2;
    case 0x38:  // INT4
    case 0x3A:  // DATETIM4
    case 0x3B:  // FLT4
    case 0x7A:  // MONEY4
      return 4;
    case 0x3C:  // MONEY
    case 0x3D:  // DATETIME
    case 0x3E:  // FLT8
    case 0x7F:  // INT8
      return 8;
  }
  return std::nullopt;
}

std::string At(size_t offset) { return " at byte " + std::to_string(offset) + " of the message"; }

// One message's token stream.
class TokenWalker {
 public:
  TokenWalker(std::string_view message, bool tds72_before_loginack)
      : message_(message), tds72_(tds72_before_loginack) {}

  // An empty text when the message is well-formed.
  std::string Walk(bool may_end_early) {
    Reader r(message_);
    bool final_seen = false;
    bool attention_after_final = false;
    while (r.left() > 0) {
      const size_t start = r.pos();
      const uint8_t token = static_cast<uint8_t>(r.Int(1));
      if (final_seen) {
        // Only the acknowledgement of an attention may follow the end of a reply.
        if (token != 0xFD || attention_after_final)
          return "a token after the final DONE" + At(start);
        attention_after_final = true;
      }
      std::string fault = Token(token, r, start, &final_seen);
      if (!fault.empty()) return fault;
      if (!r.ok()) {
        if (may_end_early) return {};
        return "token 0x" + Hex(token) + " runs past the end of the message" + At(start);
      }
      if (attention_after_final && (last_done_status_ & 0x20) == 0) {
        return "a DONE without the attention bit after the final DONE" + At(start);
      }
    }
    if (!final_seen && !may_end_early) return "the message does not end with a final DONE";
    return {};
  }

  bool login_ack() const { return login_ack_; }
  bool login_failed() const { return error_seen_ && !login_ack_; }
  std::optional<size_t> announced_packet_size() const { return packet_size_; }

 private:
  static std::string Hex(uint8_t v) {
    static const char* kDigits = "0123456789ABCDEF";
    return std::string{kDigits[v >> 4], kDigits[v & 15]};
  }
  bool Wide() const { return tds72_ && !login_ack_; }

  // A token whose USHORT length must equal what its content takes.
  std::string Sized(uint8_t token, Reader& r, size_t start) {
    const size_t length = r.Int(2);
    if (!r.ok()) return {};
    const std::string_view body = r.Bytes(length);
    if (!r.ok()) return {};
    Reader b(body);
    switch (token) {
      case 0xAA:
      case 0xAB: {
        b.Int(4);  // number
        b.Int(1);  // state
        const uint8_t cls = static_cast<uint8_t>(b.Int(1));
        b.Bytes(2 * b.Int(2));  // message text
        b.Bytes(2 * b.Int(1));  // server name
        b.Bytes(2 * b.Int(1));  // procedure
        b.Int(Wide() ? 4 : 2);  // line
        if (b.ok() && (token == 0xAA) != (cls > 10)) {
          return "message of class " + std::to_string(cls) + " in token 0x" + Hex(token) +
                 At(start);
        }
        if (token == 0xAA) error_seen_ = true;
        break;
      }
      case 0xAD: {
        b.Int(1);  // interface
        b.Int(4);  // TDS version
        b.Bytes(2 * b.Int(1));
        b.Int(4);  // program version
        login_ack_ = true;
        break;
      }
      case 0xE3: {
        const uint8_t type = static_cast<uint8_t>(b.Int(1));
        if (type == 7) {
          b.Bytes(b.Int(1));
          b.Bytes(b.Int(1));
        } else if (type >= 1 && type <= 6) {
          // Database, language, character set, packet size, and SQL Server 7.0's Unicode
          // sort locale and comparison flags: B_VARCHAR new and old values.
          const std::string_view value = b.Bytes(2 * b.Int(1));
          b.Bytes(2 * b.Int(1));
          if (b.ok() && type == 4) {
            size_t size = 0;
            for (size_t i = 0; i < value.size(); i += 2) {
              const char c = value[i];
              if (c < '0' || c > '9' || value[i + 1] != 0 || size > kMaxPacketSize) {
                return "packet size ENVCHANGE that is no number" + At(start);
              }
              size = size * 10 + static_cast<size_t>(c - '0');
            }
            packet_size_ = size;
          }
        } else {
          return "ENVCHANGE of type " + std::to_string(type) + At(start);
        }
        break;
      }
    }
    if (!b.ok() || b.left() != 0) {
      return "token 0x" + Hex(token) + " says " + std::to_string(length) +
             " bytes, its content does not take that" + At(start);
    }
    return {};
  }

  std::string ColMetadata(Reader& r, size_t start) {
    const size_t count = r.Int(2);
    columns_.clear();
    for (size_t i = 0; i < count && r.ok(); ++i) {
      r.Int(2);  // user type
      r.Int(2);  // flags
      Column c;
      c.type = static_cast<uint8_t>(r.Int(1));
      if (IsText(c.type)) {
        c.size = r.Int(2);
        r.Bytes(5);  // collation
        if (c.size == 0 || c.size > 8000 || (IsUnicodeText(c.type) && c.size % 2 != 0)) {
          return "text column of " + std::to_string(c.size) + " bytes" + At(start);
        }
      } else if (c.type == 0x26 || c.type == 0x6F) {
        c.size = r.Int(1);
        const bool valid = c.type == 0x26
                               ? (c.size == 1 || c.size == 2 || c.size == 4 || c.size == 8)
                               : (c.size == 4 || c.size == 8);
        if (r.ok() && !valid)
          return "column type 0x" + Hex(c.type) + " of size " + std::to_string(c.size) + At(start);
      } else if (std::optional<size_t> size = FixedSize(c.type)) {
        c.size = *size;
      } else {
        return "column of unknown type 0x" + Hex(c.type) + At(start);
      }
      r.Bytes(2 * r.Int(1));  // name
      columns_.push_back(c);
    }
    have_columns_ = true;
    return {};
  }

  std::string Row(Reader& r, size_t start) {
    if (!have_columns_) return "ROW without COLMETADATA" + At(start);
    for (const Column& c : columns_) {
      if (IsText(c.type)) {
        const size_t length = r.Int(2);
        if (length == 0xFFFF) continue;  // NULL
        if (r.ok() && (length > c.size || (IsUnicodeText(c.type) && length % 2 != 0) ||
                       (IsPaddedText(c.type) && length != c.size))) {
          return "value of " + std::to_string(length) + " bytes in a column of " +
                 std::to_string(c.size) + At(start);
        }
        r.Bytes(length);
      } else if (c.type == 0x26 || c.type == 0x6F) {
        const size_t length = r.Int(1);
        if (r.ok() && length != 0 && length != c.size) {
          return "value of " + std::to_string(length) + " bytes in a column of " +
                 std::to_string(c.size) + At(start);
        }
        r.Bytes(length);
      } else {
        r.Bytes(c.size);
      }
    }
    return {};
  }

  std::string Done(uint8_t token, Reader& r, size_t start, bool* final_seen) {
    const uint16_t status = static_cast<uint16_t>(r.Int(2));
    r.Int(2);               // current command
    r.Int(Wide() ? 8 : 4);  // row count
    if (!r.ok()) return {};
    if (status & ~uint16_t{0x0137})
      return "DONE status 0x" + Hex(status >> 8) + Hex(status & 0xFF) + At(start);
    if (token == 0xFF && (status & 0x01) == 0) return "DONEINPROC without the more bit" + At(start);
    last_done_status_ = status;
    if (token != 0xFF && (status & 0x01) == 0) *final_seen = true;
    return {};
  }

  std::string Token(uint8_t token, Reader& r, size_t start, bool* final_seen) {
    switch (token) {
      case 0xAA:
      case 0xAB:
      case 0xAD:
      case 0xE3:
        return Sized(token, r, start);
      case 0x81:
        return ColMetadata(r, start);
      case 0xD1:
        return Row(r, start);
      case 0x79:
        r.Int(4);
        return {};
      case 0xFD:
      case 0xFE:
      case 0xFF:
        return Done(token, r, start, final_seen);
    }
    return "unknown token 0x" + Hex(token) + At(start);
  }

  std::string_view message_;
  bool tds72_;
  bool login_ack_ = false;
  bool error_seen_ = false;
  bool have_columns_ = false;
  std::vector<Column> columns_;
  std::optional<size_t> packet_size_;
  uint16_t last_done_status_ = 0;
};

// PRELOGIN's option table: (type, offset, length) entries up to 0xFF, each inside the payload.
std::string CheckPrelogin(std::string_view payload) {
  for (size_t at = 0;; at += 5) {
    if (at >= payload.size()) return "PRELOGIN reply without its 0xFF terminator";
    if (static_cast<uint8_t>(payload[at]) == 0xFF) return {};
    if (at + 5 > payload.size()) return "PRELOGIN reply option cut short";
    const size_t offset =
        (static_cast<uint8_t>(payload[at + 1]) << 8) | static_cast<uint8_t>(payload[at + 2]);
    const size_t length =
        (static_cast<uint8_t>(payload[at + 3]) << 8) | static_cast<uint8_t>(payload[at + 4]);
    if (offset + length > payload.size()) return "PRELOGIN reply option past the payload";
  }
}

}  // namespace

StreamCheck CheckServerStream(std::string_view bytes, bool ended_early) {
  StreamCheck check;
  size_t packet_size = kLoginPacketSize;
  std::optional<uint16_t> spid;
  bool login_failed = false;
  size_t at = 0;
  while (at < bytes.size()) {
    // One message: its packets up to the end-of-message bit.
    const size_t message_start = at;
    std::string payload;
    std::vector<size_t> lengths;
    bool complete = false;
    uint16_t message_spid = 0;
    while (at < bytes.size()) {
      if (bytes.size() - at < kHeaderSize) {
        check.fault = "a packet header cut short at byte " + std::to_string(at);
        return check;
      }
      const auto byte = [&](size_t i) { return static_cast<uint8_t>(bytes[at + i]); };
      const size_t length = (size_t{byte(2)} << 8) | byte(3);
      if (byte(0) != 0x04 || (byte(1) & ~1) != 0) {
        check.fault = "packet of type " + std::to_string(byte(0)) + ", status " +
                      std::to_string(byte(1)) + " at byte " + std::to_string(at);
        return check;
      }
      if (length <= kHeaderSize || length > kMaxPacketSize || length > bytes.size() - at) {
        check.fault = "packet length " + std::to_string(length) + " at byte " + std::to_string(at) +
                      " (" + std::to_string(bytes.size() - at) + " bytes left)";
        return check;
      }
      message_spid = static_cast<uint16_t>((byte(4) << 8) | byte(5));
      const bool end_of_message = (byte(1) & 1) != 0;
      payload.append(bytes.substr(at + kHeaderSize, length - kHeaderSize));
      lengths.push_back(length);
      at += length;
      if (end_of_message) {
        complete = true;
        break;
      }
    }
    if (!complete && !ended_early) {
      check.fault = "the last message has no end-of-message packet";
      return check;
    }
    if (login_failed) {
      check.fault = "a message after a failed login";
      return check;
    }
    const std::string where = " in message " + std::to_string(check.messages + 1) + " (byte " +
                              std::to_string(message_start) + ")";
    if (check.messages == 0 && !payload.empty() && payload[0] == 0x00) {
      check.fault = CheckPrelogin(payload);
    } else {
      // Before LOGINACK a client that asked for 7.2 or later reads the wider formats.
      std::string fault71;
      std::optional<size_t> announced;
      bool walked = false;
      for (const bool tds72 : {false, true}) {
        if (tds72 && check.logged_in) break;
        TokenWalker walker(payload, tds72);
        std::string fault = walker.Walk(!complete);
        if (fault.empty()) {
          walked = true;
          announced = walker.announced_packet_size();
          if (walker.login_ack()) check.logged_in = true;
          login_failed = !check.logged_in && walker.login_failed();
          break;
        }
        if (!tds72) fault71 = fault;
      }
      if (!walked) check.fault = fault71;
      if (announced) packet_size = *announced;
    }
    if (!check.fault.empty()) {
      check.fault += where;
      return check;
    }
    for (size_t i = 0; i < lengths.size(); ++i) {
      const bool last = i + 1 == lengths.size();
      if (lengths[i] > packet_size || (!last && lengths[i] != packet_size)) {
        check.fault = "packet " + std::to_string(i + 1) + " of " + std::to_string(lengths[i]) +
                      " bytes with the packet size " + std::to_string(packet_size) + where;
        return check;
      }
    }
    if (check.logged_in) {
      if (spid && *spid != message_spid) {
        check.fault =
            "SPID " + std::to_string(message_spid) + " after " + std::to_string(*spid) + where;
        return check;
      }
      spid = message_spid;
    }
    ++check.messages;
  }
  return check;
}

}  // namespace quorvel_fuzz
