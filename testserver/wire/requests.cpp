#include "wire/requests.h"

#include <charconv>
#include <cstdio>
#include <cstring>

#include "wire/bytes.h"
#include "wire/text.h"

namespace quorvel_testserver::wire {
namespace {

constexpr size_t kLogin70FixedSize = 86;
constexpr size_t kLogin72FixedSize = 94;

// Reads an (offset, character count) pair's string from the login payload.
bool ReadLoginString(std::string_view payload, ByteReader& fixed, std::string* out, bool password,
                     std::string* error, const char* what) {
  const uint16_t offset = fixed.U16();
  const uint16_t chars = fixed.U16();
  const size_t bytes = size_t{chars} * 2;
  if (chars == 0) {
    out->clear();
    return true;
  }
  if (offset > payload.size() || bytes > payload.size() - offset) {
    *error = std::string("LOGIN7 ") + what + " lies past the end of the packet";
    return false;
  }
  std::string units(payload.substr(offset, bytes));
  if (password) {
    for (char& c : units) {
      const auto b = static_cast<uint8_t>(static_cast<uint8_t>(c) ^ 0xA5);
      c = static_cast<char>(((b << 4) & 0xF0) | (b >> 4));
    }
  }
  *out = Utf16LeToUtf8(units);
  return true;
}

std::string FormatDouble(double v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, res.ptr);
}

// An unsigned little-endian magnitude of up to 16 bytes as decimal text with `scale` decimals.
std::string FormatScaled(std::string_view magnitude, bool negative, int scale) {
  // Repeated division of the byte array by 10.
  std::string digits;
  std::string bytes(magnitude);
  auto is_zero = [&] {
    for (char c : bytes)
      if (c) return false;
    return true;
  };
  while (!is_zero()) {
    unsigned rem = 0;
    for (size_t i = bytes.size(); i-- > 0;) {
      const unsigned cur = (rem << 8) | static_cast<uint8_t>(bytes[i]);
      bytes[i] = static_cast<char>(cur / 10);
      rem = cur % 10;
    }
    digits.insert(digits.begin(), static_cast<char>('0' + rem));
  }
  while (static_cast<int>(digits.size()) <= scale) digits.insert(digits.begin(), '0');
  if (scale > 0) digits.insert(digits.end() - scale, '.');
  if (negative && digits.find_first_not_of("0.") != std::string::npos) digits.insert(0, "-");
  return digits;
}

std::string FormatMoney(int64_t v) {
  std::string mag(8, '\0');
  const bool neg = v < 0;
  uint64_t u = neg ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  for (int i = 0; i < 8; ++i) mag[i] = static_cast<char>((u >> (8 * i)) & 0xFF);
  return FormatScaled(mag, neg, 4);
}

std::string FormatGuid(std::string_view b) {
  const auto u = [&](int i) { return static_cast<unsigned>(static_cast<uint8_t>(b[i])); };
  char buf[40];
  std::snprintf(buf, sizeof buf,
                "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", u(3), u(2),
                u(1), u(0), u(5), u(4), u(7), u(6), u(8), u(9), u(10), u(11), u(12), u(13), u(14),
                u(15));
  return buf;
}

// At most 8 bytes; callers check the size of what they pass.
int64_t SignedLe(std::string_view b) {
  b = b.substr(0, 8);
  uint64_t u = 0;
  for (size_t i = 0; i < b.size(); ++i) u |= uint64_t{static_cast<uint8_t>(b[i])} << (8 * i);
  if (b.size() < 8 && !b.empty() && (static_cast<uint8_t>(b.back()) & 0x80)) {
    u |= ~uint64_t{0} << (8 * b.size());
  }
  return static_cast<int64_t>(u);
}

bool IsFixedType(uint8_t t) {
  switch (t) {
    case 0x1F:  // NULL
    case 0x30:  // INT1
    case 0x32:  // BIT
    case 0x34:  // INT2
    case 0x38:  // INT4
    case 0x3A:  // DATETIM4
    case 0x3B:  // FLT4
    case 0x3C:  // MONEY
    case 0x3D:  // DATETIME
    case 0x3E:  // FLT8
    case 0x7A:  // MONEY4
    case 0x7F:  // INT8
      return true;
  }
  return false;
}

size_t FixedSize(uint8_t t) {
  switch (t) {
    case 0x1F:
      return 0;
    case 0x30:
    case 0x32:
      return 1;
    case 0x34:
      return 2;
    case 0x38:
    case 0x3A:
    case 0x3B:
    case 0x7A:
      return 4;
    default:
      return 8;
  }
}

// Turns a fixed-size or byte-length value's bytes into a Value.
bool ScalarValue(uint8_t type, std::string_view b, uint8_t scale, Value* v) {
  switch (type) {
    case 0x30:
      *v = int64_t{b.empty() ? 0 : static_cast<uint8_t>(b[0])};
      return true;
    case 0x32:
    case 0x68:  // BITN
      *v = int64_t{!b.empty() && b[0] != 0};
      return true;
    case 0x34:
    case 0x38:
    case 0x7F:
    case 0x26:  // INTN
      if (b.size() != 1 && b.size() != 2 && b.size() != 4 && b.size() != 8) return false;
      if (type == 0x26 && b.size() == 1) {
        *v = int64_t{static_cast<uint8_t>(b[0])};  // TINYINT is unsigned
      } else {
        *v = SignedLe(b);
      }
      return true;
    case 0x3B:
    case 0x3E:
    case 0x6D:  // FLTN
      if (b.size() == 4) {
        float f;
        std::memcpy(&f, b.data(), 4);
        *v = FormatDouble(f);
      } else if (b.size() == 8) {
        double d;
        std::memcpy(&d, b.data(), 8);
        *v = FormatDouble(d);
      } else {
        return false;
      }
      return true;
    case 0x3C:
    case 0x7A:
    case 0x6E:  // MONEYN
      if (b.size() == 8) {
        const auto hi = static_cast<uint32_t>(SignedLe(b.substr(0, 4)));
        const auto lo = static_cast<uint32_t>(SignedLe(b.substr(4, 4)));
        *v = FormatMoney(static_cast<int64_t>((uint64_t{hi} << 32) | lo));
      } else if (b.size() == 4) {
        *v = FormatMoney(SignedLe(b));
      } else {
        return false;
      }
      return true;
    case 0x3A:
    case 0x3D:
    case 0x6F:  // DATETIMN
      if (b.size() == 8) {
        ByteReader r(b);
        DateTimeValue d;
        d.days = static_cast<int32_t>(r.U32());
        d.ticks = r.U32();
        *v = d;
      } else if (b.size() == 4) {
        ByteReader r(b);
        DateTimeValue d;
        d.days = r.U16();
        d.ticks = uint32_t{r.U16()} * 60 * 300;
        *v = d;
      } else {
        return false;
      }
      return true;
    case 0x24:  // GUID
      if (b.size() != 16) return false;
      *v = FormatGuid(b);
      return true;
    case 0x6A:  // DECIMALN
    case 0x6C:  // NUMERICN
      if (b.empty()) return false;
      *v = FormatScaled(b.substr(1), b[0] == 0, scale);
      return true;
    case 0x25:  // VARBINARY
    case 0x2D:  // BINARY
      *v = std::string(b);
      return true;
  }
  return false;
}

// Reads one parameter's TYPE_INFO and value.
// At 7.0 no type carries a collation.
bool ReadParameterValue(ByteReader& r, RpcParameter* p, TdsVersion version, std::string* error) {
  const size_t collation = version >= TdsVersion::k71 ? 5 : 0;
  const uint8_t type = r.U8();
  if (!r.ok()) return false;
  if (IsFixedType(type)) {
    const size_t n = FixedSize(type);
    if (n == 0) {
      p->value = std::monostate{};
      return true;
    }
    std::string_view b = r.Bytes(n);
    return r.ok() && ScalarValue(type, b, 0, &p->value);
  }
  switch (type) {
    // Byte-length types.
    case 0x26:
    case 0x68:
    case 0x6D:
    case 0x6E:
    case 0x6F:
    case 0x24:
    case 0x6A:
    case 0x6C:
    case 0x25:
    case 0x2D:
    case 0x27:    // VARCHAR
    case 0x2F: {  // CHAR
      r.U8();     // max length
      uint8_t scale = 0;
      if (type == 0x6A || type == 0x6C) {
        r.U8();  // precision
        scale = r.U8();
        if (scale > 38) return false;
      }
      const uint8_t len = r.U8();
      std::string_view b = r.Bytes(len);
      if (!r.ok()) return false;
      if (len == 0 && type != 0x27 && type != 0x2F) {
        p->value = std::monostate{};
        return true;
      }
      if (type == 0x27 || type == 0x2F) {
        p->unicode = false;
        p->value = Cp1252ToUtf8(b);
        return true;
      }
      if (type == 0x25 || type == 0x2D) p->unicode = false;
      return ScalarValue(type, b, scale, &p->value);
    }
    // Ushort-length types with collation (text) or without (binary).
    case 0xE7:
    case 0xEF:
    case 0xA7:
    case 0xAF:
    case 0xA5:
    case 0xAD: {
      const bool text = type != 0xA5 && type != 0xAD;
      const bool unicode = type == 0xE7 || type == 0xEF;
      const uint16_t max = r.U16();
      if (text) r.Skip(collation);
      std::string bytes;
      bool null = false;
      if (max == 0xFFFF) {
        // Partially length-prefixed, as 7.2+ clients send (n)varchar(max).
        const uint64_t total = r.U64();
        if (total == ~uint64_t{0}) {
          null = true;
        } else {
          for (;;) {
            const uint32_t chunk = r.U32();
            if (!r.ok()) return false;
            if (chunk == 0) break;
            std::string_view part = r.Bytes(chunk);
            if (!r.ok()) return false;
            bytes.append(part);
          }
        }
      } else {
        const uint16_t len = r.U16();
        if (len == 0xFFFF) {
          null = true;
        } else {
          bytes = std::string(r.Bytes(len));
        }
      }
      if (!r.ok()) return false;
      p->unicode = unicode;
      if (null) {
        p->value = std::monostate{};
      } else if (unicode) {
        p->value = Utf16LeToUtf8(bytes);
      } else if (text) {
        p->value = Cp1252ToUtf8(bytes);
      } else {
        p->value = std::move(bytes);
      }
      return true;
    }
    // Long-length types: TEXT, NTEXT, IMAGE.
    case 0x23:
    case 0x63:
    case 0x22: {
      r.U32();  // max length
      if (type != 0x22) r.Skip(collation);
      const uint32_t len = r.U32();
      if (!r.ok()) return false;
      p->unicode = type == 0x63;
      if (len == 0xFFFFFFFFu) {
        p->value = std::monostate{};
        return true;
      }
      std::string_view b = r.Bytes(len);
      if (!r.ok()) return false;
      if (type == 0x63) {
        p->value = Utf16LeToUtf8(b);
      } else if (type == 0x23) {
        p->value = Cp1252ToUtf8(b);
      } else {
        p->value = std::string(b);
      }
      return true;
    }
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "parameter type 0x%02X is not supported", type);
  *error = buf;
  return false;
}

bool IsBatchSeparator(uint8_t b) { return b == 0x80 || b == 0xFF || b == 0xFE; }

}  // namespace

bool ValidatePrelogin(std::string_view payload, std::string* error) {
  ByteReader r(payload);
  for (;;) {
    const uint8_t token = r.U8();
    if (!r.ok()) {
      *error = "PRELOGIN option list does not end";
      return false;
    }
    if (token == 0xFF) return true;
    const uint16_t offset = r.U16Be();
    const uint16_t length = r.U16Be();
    if (!r.ok() || offset > payload.size() || length > payload.size() - offset) {
      *error = "PRELOGIN option lies past the end of the packet";
      return false;
    }
  }
}

std::string PreloginReply(const Product& product) {
  static constexpr char kOptions[] =
      "\x00\x00\x15\x00\x06"  // VERSION at 21, 6 bytes
      "\x01\x00\x1B\x00\x01"  // ENCRYPTION at 27
      "\x02\x00\x1C\x00\x01"  // INSTOPT at 28
      "\x03\x00\x1D\x00\x00"  // THREADID, empty
      "\xFF";                 // end of options
  std::string reply(kOptions, sizeof kOptions - 1);
  reply += static_cast<char>(product.major);
  reply += static_cast<char>(product.minor);
  reply += static_cast<char>(product.build >> 8);
  reply += static_cast<char>(product.build & 0xFF);
  reply += {0x00, 0x00};  // sub-build
  reply += {0x02};        // encryption not supported
  reply += {0x00};        // instance
  return reply;
}

std::string ObfuscatePassword(std::string_view ucs2) {
  std::string out(ucs2);
  for (char& c : out) {
    const auto b = static_cast<uint8_t>(c);
    c = static_cast<char>((((b << 4) & 0xF0) | (b >> 4)) ^ 0xA5);
  }
  return out;
}

bool ParseLogin7(std::string_view payload, Login7* login, std::string* error) {
  if (payload.size() < kLogin70FixedSize) {
    *error = "LOGIN7 shorter than its fixed part";
    return false;
  }
  ByteReader r(payload);
  const uint32_t length = r.U32();
  login->tds_version = r.U32();
  login->packet_size = r.U32();
  r.U32();  // client program version
  login->client_pid = r.U32();
  r.U32();    // connection id
  r.Skip(4);  // option flags 1, 2, type flags, option flags 3
  r.Skip(8);  // time zone, LCID
  if (length < kLogin70FixedSize || length > payload.size()) {
    *error = "LOGIN7 length field does not match the packet";
    return false;
  }
  const uint8_t major = login->tds_version >> 24;
  if (major >= 0x72 && payload.size() < kLogin72FixedSize) {
    *error = "LOGIN7 shorter than its fixed part";
    return false;
  }
  std::string_view data = payload.substr(0, length);
  std::string unused;
  return ReadLoginString(data, r, &login->host_name, false, error, "host name") &&
         ReadLoginString(data, r, &login->user_name, false, error, "user name") &&
         ReadLoginString(data, r, &login->password, true, error, "password") &&
         ReadLoginString(data, r, &login->app_name, false, error, "application name") &&
         ReadLoginString(data, r, &login->server_name, false, error, "server name") &&
         ReadLoginString(data, r, &unused, false, error, "extension") &&
         ReadLoginString(data, r, &login->library_name, false, error, "library name") &&
         ReadLoginString(data, r, &login->language, false, error, "language") &&
         ReadLoginString(data, r, &login->database, false, error, "database");
}

std::string_view SkipAllHeaders(std::string_view payload) {
  ByteReader r(payload);
  const uint32_t total = r.U32();
  if (!r.ok() || total < 4 || total > payload.size()) return payload;
  // A UCS-2 text cannot start like this, but check the header chain to be sure.
  size_t at = 4;
  while (at < total) {
    ByteReader h(payload.substr(at, total - at));
    const uint32_t len = h.U32();
    if (!h.ok() || len < 6 || len > total - at) return payload;
    at += len;
  }
  return payload.substr(total);
}

bool DecodeSqlBatch(std::string_view payload, std::string* sql, std::string* error) {
  (void)error;
  *sql = Utf16LeToUtf8(SkipAllHeaders(payload));
  return true;
}

bool DecodeRpcRequest(std::string_view payload, std::vector<RpcCall>* calls, std::string* error,
                      TdsVersion version) {
  ByteReader r(SkipAllHeaders(payload));
  calls->clear();
  while (!r.AtEnd()) {
    RpcCall call;
    const uint16_t name_len = r.U16();
    if (name_len == 0xFFFF) {
      call.procedure_id = r.U16();
    } else {
      call.procedure = Utf16LeToUtf8(r.Bytes(size_t{name_len} * 2));
    }
    r.U16();  // option flags
    if (!r.ok()) {
      *error = "RPC procedure name lies past the end of the request";
      return false;
    }
    while (!r.AtEnd() && !IsBatchSeparator(r.PeekU8())) {
      RpcParameter p;
      const uint8_t chars = r.U8();
      p.name = Utf16LeToUtf8(r.Bytes(size_t{chars} * 2));
      const uint8_t status = r.U8();
      p.output = (status & 0x01) != 0;
      if (!r.ok() || !ReadParameterValue(r, &p, version, error)) {
        if (error->empty()) *error = "RPC parameter lies past the end of the request";
        return false;
      }
      call.parameters.push_back(std::move(p));
    }
    calls->push_back(std::move(call));
    if (!r.AtEnd()) r.U8();  // separator
  }
  if (calls->empty()) {
    *error = "RPC request without a procedure";
    return false;
  }
  return true;
}

}  // namespace quorvel_testserver::wire
