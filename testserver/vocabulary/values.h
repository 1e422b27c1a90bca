#pragma once

// The words every layer of the server shares: result columns and their values, messages, the
// end-of-statement tokens' kinds and status bits, and a decoded RPC. Plain data, no behaviour,
// so the wire layer can encode and decode them without knowing the statements layer.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace quorvel_testserver {

enum class ColumnType {
  kNVarChar,   // 0xE7, size in characters (bytes = 2 x size)
  kNChar,      // 0xEF, blank-padded to size characters
  kVarChar,    // 0xA7 BIGVARCHAR, size in bytes
  kChar,       // 0xAF BIGCHAR, blank-padded
  kInt,        // 0x38 INT4, not nullable
  kSmallInt,   // 0x34 INT2, not nullable
  kIntN,       // 0x26 INTN, size 1, 2, 4 or 8
  kDateTime,   // 0x3D, not nullable
  kDateTimeN,  // 0x6F, size 8
};

struct Column {
  std::string name;
  ColumnType type = ColumnType::kNVarChar;
  int size = 128;
  bool nullable = true;
};

struct DateTimeValue {
  int32_t days = 0;    // since 1900-01-01
  uint32_t ticks = 0;  // 1/300 s since midnight
};

// Null, UTF-8 text, an integer or a date and time.
using Value = std::variant<std::monostate, std::string, int64_t, DateTimeValue>;

struct MessageInfo {
  int32_t number = 0;
  uint8_t state = 1;
  uint8_t cls = 16;  // <= 10 informational (INFO token), otherwise ERROR
  std::string text;
  std::string procedure;
  uint16_t line = 1;
};

enum class DoneKind { kDone, kDoneProc, kDoneInProc };

// Done status bits as on the wire.
inline constexpr uint16_t kDoneMore = 0x0001;
inline constexpr uint16_t kDoneError = 0x0002;
inline constexpr uint16_t kDoneCount = 0x0010;
inline constexpr uint16_t kDoneAttention = 0x0020;

struct RpcParameter {
  std::string name;  // as sent, with its '@', or empty for a positional parameter
  Value value;
  bool output = false;
  bool unicode = true;  // sent as NVARCHAR/NTEXT rather than VARCHAR/TEXT
};

struct RpcCall {
  std::string procedure;      // empty when called by id
  uint16_t procedure_id = 0;  // 10 = sp_executesql
  std::vector<RpcParameter> parameters;
};

}  // namespace quorvel_testserver
