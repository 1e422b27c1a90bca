#include "statements/lexer.h"

#include <cctype>
#include <cstring>

namespace quorvel_testserver {

namespace {

bool IsIdentStart(unsigned char c) { return std::isalpha(c) || c == '_' || c == '#' || c >= 0x80; }

bool IsIdentPart(unsigned char c) {
  return std::isalnum(c) || c == '_' || c == '#' || c == '$' || c == '@' || c >= 0x80;
}

}  // namespace

bool Token::IsWord(const char* word) const {
  if (kind != TokenKind::kIdentifier || delimited || text.size() != std::strlen(word)) {
    return false;
  }
  for (size_t i = 0; i < text.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) !=
        std::tolower(static_cast<unsigned char>(word[i]))) {
      return false;
    }
  }
  return true;
}

bool Tokenise(const std::string& s, std::vector<Token>* tokens, LexError* error) {
  size_t i = 0;
  int line = 1;
  const size_t n = s.size();
  auto unclosed = [&](size_t from) {
    error->number = 105;
    error->text = "Unclosed quotation mark before the character string '" + s.substr(from) + "'.";
    error->line = line;
    return false;
  };
  // Reads up to the closing `close`, a doubled `close` standing for one.
  auto delimited = [&](char close, std::string* out) {
    size_t j = i + 1;
    while (j < n) {
      if (s[j] == close) {
        if (j + 1 < n && s[j + 1] == close) {
          out->push_back(close);
          j += 2;
          continue;
        }
        i = j + 1;
        return true;
      }
      if (s[j] == '\n') ++line;
      out->push_back(s[j++]);
    }
    return false;
  };
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\n') {
      ++line;
      ++i;
      continue;
    }
    if (std::isspace(c)) {
      ++i;
      continue;
    }
    if (c == '-' && i + 1 < n && s[i + 1] == '-') {
      while (i < n && s[i] != '\n') ++i;
      continue;
    }
    if (c == '/' && i + 1 < n && s[i + 1] == '*') {
      int depth = 0;
      while (i < n) {
        if (s[i] == '/' && i + 1 < n && s[i + 1] == '*') {
          ++depth;
          i += 2;
        } else if (s[i] == '*' && i + 1 < n && s[i + 1] == '/') {
          i += 2;
          if (--depth == 0) break;
        } else {
          if (s[i] == '\n') ++line;
          ++i;
        }
      }
      if (depth > 0) {
        error->number = 113;
        error->text = "Missing end comment mark '*/'.";
        error->line = line;
        return false;
      }
      continue;
    }
    Token token;
    token.line = line;
    token.begin = i;
    if ((c == 'N' || c == 'n') && i + 1 < n && s[i + 1] == '\'') {
      token.kind = TokenKind::kString;
      token.unicode = true;
      const size_t from = i + 2;
      ++i;
      if (!delimited('\'', &token.text)) return unclosed(from);
    } else if (c == '\'') {
      token.kind = TokenKind::kString;
      const size_t from = i + 1;
      if (!delimited('\'', &token.text)) return unclosed(from);
    } else if (c == '[') {
      token.kind = TokenKind::kIdentifier;
      token.delimited = true;
      const size_t from = i + 1;
      if (!delimited(']', &token.text)) return unclosed(from);
    } else if (c == '"') {
      token.kind = TokenKind::kIdentifier;
      token.delimited = true;
      const size_t from = i + 1;
      if (!delimited('"', &token.text)) return unclosed(from);
    } else if (c == '@') {
      size_t j = i + 1;
      token.kind = TokenKind::kVariable;
      if (j < n && s[j] == '@') {
        token.kind = TokenKind::kGlobal;
        ++j;
      }
      const size_t start = j;
      while (j < n && IsIdentPart(static_cast<unsigned char>(s[j]))) ++j;
      token.text = s.substr(start, j - start);
      if (token.kind == TokenKind::kVariable) token.text = "@" + token.text;
      i = j;
    } else if (std::isdigit(c) || (c == '.' && i + 1 < n && std::isdigit(s[i + 1]))) {
      token.kind = TokenKind::kNumber;
      size_t j = i;
      if (c == '0' && j + 1 < n && (s[j + 1] == 'x' || s[j + 1] == 'X')) {
        j += 2;
        while (j < n && std::isxdigit(static_cast<unsigned char>(s[j]))) ++j;
      } else {
        while (j < n && (std::isdigit(static_cast<unsigned char>(s[j])) || s[j] == '.')) ++j;
      }
      token.text = s.substr(i, j - i);
      i = j;
    } else if (IsIdentStart(c)) {
      token.kind = TokenKind::kIdentifier;
      size_t j = i;
      while (j < n && IsIdentPart(static_cast<unsigned char>(s[j]))) ++j;
      token.text = s.substr(i, j - i);
      i = j;
    } else {
      token.kind = TokenKind::kPunct;
      static const char* kTwo[] = {"<>", "!=", "<=", ">=", "!<", "!>"};
      token.text = std::string(1, static_cast<char>(c));
      for (const char* two : kTwo) {
        if (i + 1 < n && s[i] == two[0] && s[i + 1] == two[1]) token.text = two;
      }
      i += token.text.size();
    }
    token.end = i;
    tokens->push_back(std::move(token));
  }
  Token end;
  end.line = line;
  end.begin = end.end = n;
  tokens->push_back(end);
  return true;
}

}  // namespace quorvel_testserver
