#pragma once

// Lengths and cuts of the UTF-8 texts every layer carries, counted in characters.

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvel_testserver {

inline size_t CharacterCount(std::string_view utf8) {
  size_t count = 0;
  for (unsigned char c : utf8) count += (c & 0xC0) != 0x80 ? 1 : 0;
  return count;
}

// The first `characters` characters of the text (all of it when it is shorter).
inline std::string Utf8Prefix(std::string_view utf8, size_t characters) {
  size_t count = 0;
  for (size_t i = 0; i < utf8.size(); ++i) {
    if ((static_cast<unsigned char>(utf8[i]) & 0xC0) != 0x80) {
      if (count == characters) return std::string(utf8.substr(0, i));
      ++count;
    }
  }
  return std::string(utf8);
}

}  // namespace quorvel_testserver
