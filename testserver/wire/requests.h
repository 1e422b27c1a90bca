#pragma once

// Decoding of client requests: PRELOGIN, LOGIN7, SQL batch and RPC. Every offset and length is
// checked against the payload; a malformed request gives false and a reason, never a read past
// the data.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vocabulary/product.h"
#include "vocabulary/values.h"
#include "wire/tokens.h"

namespace quorvel_testserver::wire {

// Checks the option table of a client's PRELOGIN.
bool ValidatePrelogin(std::string_view payload, std::string* error);
// VERSION (the product's: 8.0.2039), ENCRYPTION not supported, instance byte; no thread id.
std::string PreloginReply(const Product& product);

struct Login7 {
  uint32_t tds_version = 0;  // as sent, e.g. 0x71000001
  uint32_t packet_size = 0;
  uint32_t client_pid = 0;
  std::string host_name;
  std::string user_name;
  std::string password;  // de-obfuscated
  std::string app_name;
  std::string server_name;
  std::string library_name;
  std::string language;
  std::string database;
};

bool ParseLogin7(std::string_view payload, Login7* login, std::string* error);
// The password bytes as a client puts them on the wire (nibbles swapped, XOR 0xA5).
std::string ObfuscatePassword(std::string_view ucs2);

// Skips ALL_HEADERS when the payload starts with them (clients of 7.2 and later).
std::string_view SkipAllHeaders(std::string_view payload);

bool DecodeSqlBatch(std::string_view payload, std::string* sql, std::string* error);
// Parameter types carry a collation from 7.1 on.
bool DecodeRpcRequest(std::string_view payload, std::vector<RpcCall>* calls, std::string* error,
                      TdsVersion version = TdsVersion::k71);

}  // namespace quorvel_testserver::wire
