// The test server's SQL lexer and parser on any batch text. Beyond the sanitizers' part (no
// read past the text, no stack exhaustion however deep the nesting), tokens must lie inside the
// text in order, and a parse error must name a line of the batch.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "statements/ast.h"
#include "statements/lexer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const int lines = 1 + static_cast<int>(std::count(text.begin(), text.end(), '\n'));

  std::vector<quorvel_testserver::Token> tokens;
  quorvel_testserver::LexError lex_error;
  if (quorvel_testserver::Tokenise(text, &tokens, &lex_error)) {
    FUZZ_CHECK(!tokens.empty() && tokens.back().kind == quorvel_testserver::TokenKind::kEnd,
               "the tokens do not end with the end token");
    size_t previous_end = 0;
    int previous_line = 1;
    for (size_t i = 0; i + 1 < tokens.size(); ++i) {
      const auto& token = tokens[i];
      FUZZ_CHECK(token.begin >= previous_end && token.begin < token.end && token.end <= size,
                 "token %zu spans %zu..%zu after %zu in %zu bytes", i, token.begin, token.end,
                 previous_end, size);
      FUZZ_CHECK(token.line >= previous_line && token.line <= lines, "token %zu on line %d", i,
                 token.line);
      previous_end = token.end;
      previous_line = token.line;
    }
  } else {
    FUZZ_CHECK(lex_error.line >= 1 && lex_error.line <= lines && !lex_error.text.empty(),
               "lexer error %d on line %d of %d", lex_error.number, lex_error.line, lines);
  }

  std::vector<quorvel_testserver::Statement> statements;
  quorvel_testserver::ParseError parse_error;
  if (!quorvel_testserver::ParseBatch(text, &statements, &parse_error)) {
    FUZZ_CHECK(parse_error.line >= 1 && parse_error.line <= lines && !parse_error.text.empty(),
               "parse error %d on line %d of %d", parse_error.number, parse_error.line, lines);
  }
  return 0;
}
