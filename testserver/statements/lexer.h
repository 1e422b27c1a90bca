#pragma once

// Tokens of the small T-SQL subset: identifiers plain, [bracketed] (with ]] for ]) or "quoted",
// @variables, @@globals, '...' and N'...' strings (with '' for '), numbers and punctuation.
// Comments (-- and nested /* */) are skipped.

#include <optional>
#include <string>
#include <vector>

namespace quorvel_testserver {

enum class TokenKind { kIdentifier, kVariable, kGlobal, kString, kNumber, kPunct, kEnd };

struct Token {
  TokenKind kind = TokenKind::kEnd;
  std::string text;        // decoded: identifier without brackets, string without quotes
  bool delimited = false;  // identifier in [..] or "..": never a keyword
  bool unicode = false;    // N'...'
  int line = 1;
  size_t begin = 0;  // byte span in the source
  size_t end = 0;

  bool IsWord(const char* word) const;  // an undelimited identifier, letter case ignored
  bool IsPunct(const char* punct) const { return kind == TokenKind::kPunct && text == punct; }
};

struct LexError {
  int number = 0;
  std::string text;
  int line = 1;
};

// The tokens of the text, ending with kEnd; or the error of an unclosed string or identifier.
bool Tokenise(const std::string& source, std::vector<Token>* tokens, LexError* error);

}  // namespace quorvel_testserver
