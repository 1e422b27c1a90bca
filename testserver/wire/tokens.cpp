#include "wire/tokens.h"

#include <algorithm>
#include <limits>

#include "wire/bytes.h"
#include "wire/text.h"

namespace quorvel_testserver::wire {
namespace {

// Cuts UTF-16LE bytes to at most max_units code units without splitting a surrogate pair.
std::string CutUtf16(std::string units, size_t max_units) {
  if (units.size() / 2 <= max_units) return units;
  size_t keep = max_units;
  if (keep > 0) {
    const auto hi = static_cast<uint8_t>(units[2 * keep - 1]);
    if (hi >= 0xD8 && hi <= 0xDB) --keep;  // would leave a lone high surrogate
  }
  units.resize(keep * 2);
  return units;
}

bool IsUnicode(ColumnType t) { return t == ColumnType::kNVarChar || t == ColumnType::kNChar; }
bool IsText(ColumnType t) {
  return IsUnicode(t) || t == ColumnType::kVarChar || t == ColumnType::kChar;
}
bool IsPadded(ColumnType t) { return t == ColumnType::kNChar || t == ColumnType::kChar; }

int IntNSize(int size) { return (size == 1 || size == 2 || size == 8) ? size : 4; }

// Upper bound of a text column's size as the wire can state it.
size_t TextMaxBytes(const Column& c) {
  const size_t chars = static_cast<size_t>(std::clamp(c.size, 1, 8000));
  return IsUnicode(c.type) ? std::min<size_t>(chars * 2, 8000) : chars;
}

std::string ValueAsText(const Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  if (const auto* d = std::get_if<DateTimeValue>(&v)) {
    return std::to_string(d->days) + " " + std::to_string(d->ticks);
  }
  return {};
}

int64_t ValueAsInt(const Value& v) {
  if (const auto* i = std::get_if<int64_t>(&v)) return *i;
  if (const auto* s = std::get_if<std::string>(&v)) {
    try {
      return std::stoll(*s);
    } catch (...) {
      return 0;
    }
  }
  return 0;
}

void AppendInt(ByteWriter& w, int64_t v, int size) {
  const auto u = static_cast<uint64_t>(v);
  switch (size) {
    case 1:
      w.U8(static_cast<uint8_t>(u));
      break;
    case 2:
      w.U16(static_cast<uint16_t>(u));
      break;
    case 8:
      w.U64(u);
      break;
    default:
      w.U32(static_cast<uint32_t>(u));
  }
}

void AppendDateTime(ByteWriter& w, const Value& v) {
  DateTimeValue d;
  if (const auto* p = std::get_if<DateTimeValue>(&v)) d = *p;
  w.U32(static_cast<uint32_t>(d.days));
  w.U32(d.ticks);
}

void AppendTextValue(ByteWriter& w, const Column& c, const Value& v) {
  const size_t max_bytes = TextMaxBytes(c);
  std::string text = ValueAsText(v);
  std::string bytes;
  if (IsUnicode(c.type)) {
    bytes = CutUtf16(Utf8ToUtf16Le(text), max_bytes / 2);
    if (IsPadded(c.type)) {
      const size_t pad_units = (max_bytes - bytes.size()) / 2;
      const size_t at = bytes.size();
      bytes.resize(at + pad_units * 2, '\0');
      for (size_t k = 0; k < pad_units; ++k) bytes[at + 2 * k] = ' ';
    }
  } else {
    bytes = Utf8ToCp1252(text);
    if (bytes.size() > max_bytes) bytes.resize(max_bytes);
    if (IsPadded(c.type)) bytes.resize(max_bytes, ' ');
  }
  w.U16(static_cast<uint16_t>(bytes.size()));
  w.Bytes(bytes);
}

}  // namespace

TdsVersion TdsVersionOf(uint32_t login_version) {
  const uint32_t major = login_version >> 24;
  if (major >= 0x72) return TdsVersion::k72;
  return major == 0x70 ? TdsVersion::k70 : TdsVersion::k71;
}

TdsVersion SpokenVersion(uint32_t login_version, const Product& product) {
  if (!product.speaks_tds71 || TdsVersionOf(login_version) == TdsVersion::k70) {
    return TdsVersion::k70;
  }
  return TdsVersion::k71;
}

uint8_t WireType(ColumnType type) {
  switch (type) {
    case ColumnType::kNVarChar:
      return 0xE7;
    case ColumnType::kNChar:
      return 0xEF;
    case ColumnType::kVarChar:
      return 0xA7;
    case ColumnType::kChar:
      return 0xAF;
    case ColumnType::kInt:
      return 0x38;
    case ColumnType::kSmallInt:
      return 0x34;
    case ColumnType::kIntN:
      return 0x26;
    case ColumnType::kDateTime:
      return 0x3D;
    case ColumnType::kDateTimeN:
      return 0x6F;
  }
  return 0xE7;
}

void AppendBVarChar(std::string* out, std::string_view utf8) {
  const std::string units = CutUtf16(Utf8ToUtf16Le(utf8), 255);
  ByteWriter w(out);
  w.U8(static_cast<uint8_t>(units.size() / 2));
  w.Bytes(units);
}

void EncodeColMetadata(std::string* out, const std::vector<Column>& columns, TdsVersion version) {
  ByteWriter w(out);
  w.U8(kTokenColMetadata);
  w.U16(static_cast<uint16_t>(columns.size()));
  for (const Column& c : columns) {
    w.U16(0);  // user type
    const bool fixed = c.type == ColumnType::kInt || c.type == ColumnType::kSmallInt ||
                       c.type == ColumnType::kDateTime;
    w.U16(c.nullable && !fixed ? 0x0001 : 0x0000);
    w.U8(WireType(c.type));
    if (IsText(c.type)) {
      w.U16(static_cast<uint16_t>(TextMaxBytes(c)));
      if (version >= TdsVersion::k71) w.Bytes(std::string_view(kCollation, 5));
    } else if (c.type == ColumnType::kIntN) {
      w.U8(static_cast<uint8_t>(IntNSize(c.size)));
    } else if (c.type == ColumnType::kDateTimeN) {
      w.U8(8);
    }
    AppendBVarChar(out, c.name);
  }
}

void EncodeRow(std::string* out, const std::vector<Column>& columns,
               const std::vector<Value>& values) {
  ByteWriter w(out);
  w.U8(kTokenRow);
  for (size_t i = 0; i < columns.size(); ++i) {
    const Column& c = columns[i];
    static const Value kNull;
    const Value& v = i < values.size() ? values[i] : kNull;
    const bool null = std::holds_alternative<std::monostate>(v);
    switch (c.type) {
      case ColumnType::kNVarChar:
      case ColumnType::kNChar:
      case ColumnType::kVarChar:
      case ColumnType::kChar:
        if (null) {
          w.U16(0xFFFF);
        } else {
          AppendTextValue(w, c, v);
        }
        break;
      case ColumnType::kInt:
        AppendInt(w, ValueAsInt(v), 4);
        break;
      case ColumnType::kSmallInt:
        AppendInt(w, ValueAsInt(v), 2);
        break;
      case ColumnType::kIntN:
        if (null) {
          w.U8(0);
        } else {
          const int size = IntNSize(c.size);
          w.U8(static_cast<uint8_t>(size));
          AppendInt(w, ValueAsInt(v), size);
        }
        break;
      case ColumnType::kDateTime:
        AppendDateTime(w, v);
        break;
      case ColumnType::kDateTimeN:
        if (null) {
          w.U8(0);
        } else {
          w.U8(8);
          AppendDateTime(w, v);
        }
        break;
    }
  }
}

void EncodeMessage(std::string* out, const MessageInfo& m, std::string_view server_name,
                   TdsVersion version) {
  // The token's length is a USHORT: the text gets what the fixed fields and the two names
  // leave of 65,535 bytes.
  const std::string server = CutUtf16(Utf8ToUtf16Le(server_name), 255);
  const std::string procedure = CutUtf16(Utf8ToUtf16Le(m.procedure), 255);
  const size_t line_bytes = version >= TdsVersion::k72 ? 4 : 2;
  const size_t fixed = 4 + 1 + 1 + 2 + 1 + server.size() + 1 + procedure.size() + line_bytes;
  const std::string text = CutUtf16(Utf8ToUtf16Le(m.text), (0xFFFF - fixed) / 2);
  ByteWriter w(out);
  w.U8(m.cls > 10 ? kTokenError : kTokenInfo);
  w.U16(static_cast<uint16_t>(fixed + text.size()));
  w.U32(static_cast<uint32_t>(m.number));
  w.U8(m.state);
  w.U8(m.cls);
  w.U16(static_cast<uint16_t>(text.size() / 2));
  w.Bytes(text);
  w.U8(static_cast<uint8_t>(server.size() / 2));
  w.Bytes(server);
  w.U8(static_cast<uint8_t>(procedure.size() / 2));
  w.Bytes(procedure);
  if (version >= TdsVersion::k72) {
    w.U32(m.line);
  } else {
    w.U16(m.line);
  }
}

void EncodeEnvChange(std::string* out, EnvChangeType type, std::string_view new_value,
                     std::string_view old_value) {
  ByteWriter w(out);
  w.U8(kTokenEnvChange);
  const size_t length_at = w.size();
  w.U16(0);
  w.U8(type);
  AppendBVarChar(out, new_value);
  AppendBVarChar(out, old_value);
  w.PatchU16(length_at, static_cast<uint16_t>(w.size() - length_at - 2));
}

void EncodeCollationEnvChange(std::string* out) {
  ByteWriter w(out);
  w.U8(kTokenEnvChange);
  w.U16(1 + 1 + 5 + 1);
  w.U8(kEnvCollation);
  w.U8(5);
  w.Bytes(std::string_view(kCollation, 5));
  w.U8(0);
}

void EncodeSortOrderEnvChanges(std::string* out, TdsVersion version) {
  if (version >= TdsVersion::k71) {
    EncodeCollationEnvChange(out);
    return;
  }
  EncodeEnvChange(out, kEnvSortLocale, kSortLocale, "");
  EncodeEnvChange(out, kEnvComparisonStyle, kComparisonStyle, "");
}

void EncodeLoginAck(std::string* out, const Product& product, TdsVersion version) {
  static constexpr std::string_view kProgram = "Microsoft SQL Server";
  ByteWriter w(out);
  w.U8(kTokenLoginAck);
  w.U16(static_cast<uint16_t>(10 + 2 * kProgram.size()));
  w.U8(1);  // interface: SQL
  // As clients read it: 7.0 is 0x07000000, 7.1 (2000 SP1 and later) 0x71000001.
  w.Bytes(version == TdsVersion::k70 ? std::string_view("\x07\x00\x00\x00", 4)
                                     : std::string_view("\x71\x00\x00\x01", 4));
  AppendBVarChar(out, kProgram);
  w.U8(product.major);
  w.U8(product.minor);
  w.U8(static_cast<uint8_t>(product.build >> 8));
  w.U8(static_cast<uint8_t>(product.build & 0xFF));
}

void EncodeReturnStatus(std::string* out, int32_t status) {
  ByteWriter w(out);
  w.U8(kTokenReturnStatus);
  w.U32(static_cast<uint32_t>(status));
}

void EncodeDone(std::string* out, DoneKind kind, uint16_t status, uint16_t current_command,
                int32_t count, TdsVersion version) {
  ByteWriter w(out);
  w.U8(kind == DoneKind::kDone       ? kTokenDone
       : kind == DoneKind::kDoneProc ? kTokenDoneProc
                                     : kTokenDoneInProc);
  w.U16(status);
  w.U16(current_command);
  if (version >= TdsVersion::k72) {
    w.U64(static_cast<uint64_t>(static_cast<int64_t>(count)));
  } else {
    w.U32(static_cast<uint32_t>(count));
  }
}

}  // namespace quorvel_testserver::wire
