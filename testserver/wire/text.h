#pragma once

// Text conversions between the engine's UTF-8 and what the wire carries: UCS-2/UTF-16LE for
// N-types and names, Windows-1252 for VARCHAR/CHAR under SQL_Latin1_General_CP1_CI_AS.

#include <string>
#include <string_view>

namespace quorvel_testserver::wire {

// Invalid UTF-8 becomes U+FFFD; characters past the BMP become surrogate pairs.
std::string Utf8ToUtf16Le(std::string_view utf8);
// An odd trailing byte is dropped; unpaired surrogates become U+FFFD.
std::string Utf16LeToUtf8(std::string_view utf16le);
// Number of UTF-16 code units the UTF-8 text takes.
size_t Utf16Length(std::string_view utf8);

std::string Cp1252ToUtf8(std::string_view cp1252);
// Characters that Windows-1252 lacks become '?'.
std::string Utf8ToCp1252(std::string_view utf8);

}  // namespace quorvel_testserver::wire
