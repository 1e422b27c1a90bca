#pragma once

// Checksums and hashes the instance's files and logins rest on.

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel_testserver {

// CRC-32 (IEEE, as zlib computes it); `crc` continues an earlier run.
uint32_t Crc32(std::string_view data, uint32_t crc = 0);

// SHA-256 of the bytes, as 32 raw bytes.
std::string Sha256(std::string_view data);

std::string ToHex(std::string_view bytes);
std::string FromHex(std::string_view hex);  // empty on malformed input

// Random bytes from the system's source.
std::string RandomBytes(size_t count);

// Compares without leaking where two secrets differ.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

}  // namespace quorvel_testserver
