#pragma once

// Encoding of the reply token stream as a TDS 7.0 or 7.1 client reads it. Each function appends
// one token to *out. The value types are the shared vocabulary.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vocabulary/product.h"
#include "vocabulary/values.h"

namespace quorvel_testserver::wire {

enum TokenType : uint8_t {
  kTokenReturnStatus = 0x79,
  kTokenColMetadata = 0x81,
  kTokenError = 0xAA,
  kTokenInfo = 0xAB,
  kTokenLoginAck = 0xAD,
  kTokenRow = 0xD1,
  kTokenEnvChange = 0xE3,
  kTokenDone = 0xFD,
  kTokenDoneProc = 0xFE,
  kTokenDoneInProc = 0xFF,
};

enum EnvChangeType : uint8_t {
  kEnvDatabase = 1,
  kEnvLanguage = 2,
  kEnvPacketSize = 4,
  kEnvSortLocale = 5,       // TDS 7.0: the Unicode sort order's locale id, decimal text
  kEnvComparisonStyle = 6,  // TDS 7.0: its comparison flags, decimal text
  kEnvCollation = 7,        // TDS 7.1: the five collation bytes
};

// The token formats that differ between TDS versions. A session writes in the format of the
// version it speaks; before LOGINACK that is the version the client asked for. From 7.2 on the
// message line number and the DONE row count are wider.
enum class TdsVersion { k70, k71, k72 };
// The format a LOGIN7 version field (0x70000000, 0x71000001, 0x72090002, ...) asks for.
TdsVersion TdsVersionOf(uint32_t login_version);
// What a server of the product speaks after LOGINACK with a client that asked for
// login_version: the lower of the two, 7.1 at most.
TdsVersion SpokenVersion(uint32_t login_version, const Product& product);

// SQL_Latin1_General_CP1_CI_AS: LCID 0x0409, flags, sort id 52.
inline constexpr char kCollation[5] = {0x09, 0x04, static_cast<char>(0xD0), 0x00, 0x34};
// The same sort order as TDS 7.0 states it: the locale (1033, code page 1252) and the comparison
// style 0x30001 (ignore case, kana type and width), what 7.0's "Unicode locale id" and "Unicode
// comparison style" settings and 2000's COLLATIONPROPERTY give for this collation.
inline constexpr char kSortLocale[] = "1033";
inline constexpr char kComparisonStyle[] = "196609";

// The wire type byte of a column type.
uint8_t WireType(ColumnType type);

// Text columns carry the collation from 7.1 on; at 7.0 a column has none.
void EncodeColMetadata(std::string* out, const std::vector<Column>& columns,
                       TdsVersion version = TdsVersion::k71);
// A value that does not fit its column is shown as the column can hold it: text is cut to its
// size, an integer of the wrong kind becomes its decimal text, NULL in a non-nullable column 0.
void EncodeRow(std::string* out, const std::vector<Column>& columns,
               const std::vector<Value>& values);

// ERROR for class > 10, INFO otherwise. server_name goes into the message's server field. The
// text is cut where the whole token would pass the 65,535 bytes its length can state.
void EncodeMessage(std::string* out, const MessageInfo& message, std::string_view server_name,
                   TdsVersion version = TdsVersion::k71);
void EncodeEnvChange(std::string* out, EnvChangeType type, std::string_view new_value,
                     std::string_view old_value);
void EncodeCollationEnvChange(std::string* out);
// The login reply's sort order: the collation ENVCHANGE from 7.1 on, the locale and comparison
// style ENVCHANGEs at 7.0.
void EncodeSortOrderEnvChanges(std::string* out, TdsVersion version);
// The TDS version spoken (7.0 or 7.1) and the product's name and version.
void EncodeLoginAck(std::string* out, const Product& product, TdsVersion version);
void EncodeReturnStatus(std::string* out, int32_t status);
void EncodeDone(std::string* out, DoneKind kind, uint16_t status, uint16_t current_command,
                int32_t count, TdsVersion version = TdsVersion::k71);

// B_VARCHAR (a byte count of UCS-2 characters); text longer than the count allows is cut.
void AppendBVarChar(std::string* out, std::string_view utf8);

}  // namespace quorvel_testserver::wire
