#include "shell/odbc_value_form.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel {

namespace {

// Each keyword read, with where it starts in the text.
using Keywords = std::vector<std::pair<std::string, size_t>>;
using Attributes = std::vector<std::pair<std::string, std::string>>;

// Stands for a UTF-16 unit beyond ASCII in FreeTDS's view, where it becomes UTF-8 bytes of 0x80
// and above, none of which any rule of either reader looks at.
constexpr char kBeyondAscii = '\x80';

// The text as FreeTDS (or a driver manager that converts properly) sees it, one byte per unit.
std::string Converted(const QString& text) {
  std::string out;
  out.reserve(static_cast<size_t>(text.size()));
  for (const QChar c : text) {
    out += c.unicode() < 0x80 ? static_cast<char>(c.unicode()) : kBeyondAscii;
  }
  return out;
}

// The text as unixODBC's driver manager sees it: each unit's low byte, up to the first NUL that
// gives; *ended tells whether one did.
std::string Narrowed(const QString& text, bool* ended) {
  std::string out;
  *ended = false;
  for (const QChar c : text) {
    const char low = static_cast<char>(c.unicode() & 0xFF);
    if (low == '\0') {
      *ended = true;
      break;
    }
    out += low;
  }
  return out;
}

bool IsBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The keywords the driver manager reads, in order (its __get_attr): blanks and ";" before a
// keyword are passed over, the keyword runs to "=" (no "=" left ends the reading); a value that
// opens with "{" runs to a "}" that no second "}" follows, passing each "}}", any other to ";".
Keywords DriverManagerKeywords(std::string_view text) {
  Keywords keywords;
  const size_t n = text.size();
  size_t i = 0;
  while (true) {
    while (i < n && (IsBlank(text[i]) || text[i] == ';')) ++i;
    const size_t equals = text.find('=', i);
    if (equals == std::string_view::npos) return keywords;
    keywords.emplace_back(text.substr(i, equals - i), i);
    i = equals + 1;
    if (i < n && text[i] == '{') {
      ++i;
      while (i < n && (text[i] != '}' || (i + 1 < n && text[i + 1] == '}'))) {
        i += text[i] == '}' ? 2 : 1;
      }
      if (i < n) ++i;  // the closing "}"
    } else {
      while (i < n && text[i] != ';') ++i;
    }
  }
}

// The attributes FreeTDS reads, in order (its odbc_parse_connect_string): ";" before a keyword
// is passed over, the keyword runs to "=" (leading blanks dropped; no "=" left ends the
// reading); a value that opens with "{" runs to the first "}" that a ";" follows, or else to
// the end of the string, any other to ";". After a braced value its "}" and ";" are passed over.
Attributes FreeTdsAttributes(std::string_view text) {
  Attributes attributes;
  const size_t n = text.size();
  size_t p = 0;
  while (p < n) {
    while (p < n && text[p] == ';') ++p;
    const size_t equals = text.find('=', p);
    if (equals == std::string_view::npos) break;
    while (p < equals && text[p] == ' ') ++p;
    const std::string_view keyword = text.substr(p, equals - p);
    p = equals + 1;
    size_t end = std::string_view::npos;
    if (p < n && text[p] == '{') {
      end = ++p;
      while ((end = text.find('}', end)) != std::string_view::npos &&
             !(end + 1 < n && text[end + 1] == ';')) {
        ++end;
      }
    } else {
      end = text.find(';', p);
    }
    if (end == std::string_view::npos) end = n;
    attributes.emplace_back(keyword, text.substr(p, end - p));
    p = end;
    if (p >= n) break;
    if (text[p] == '}') ++p;
    ++p;
  }
  return attributes;
}

}  // namespace

QString WriteOdbcValue(const QString& value, OdbcValueForm form) {
  switch (form) {
    case OdbcValueForm::kBraced:
      return QLatin1Char('{') + value + QLatin1Char('}');
    case OdbcValueForm::kBare:
      return value;
    case OdbcValueForm::kOpenAtEnd:
      break;
  }
  return QLatin1Char('{') + value;
}

bool OdbcValueReadsAlike(const QString& value, OdbcValueForm form) {
  const QString written = WriteOdbcValue(value, form);
  const bool ends_string = form == OdbcValueForm::kOpenAtEnd;
  const std::string next = ends_string ? "" : ";N=";
  // K, and N just where it was written: a value holding "N=" of its own does not pass for it.
  const auto expected_keywords = [](size_t written_size, bool then_next) {
    Keywords keywords = {{"K", 0}};
    if (then_next) keywords.emplace_back("N", 2 + written_size + 1);
    return keywords;
  };

  const std::string converted = Converted(written);
  const std::string converted_text = "K=" + converted + next;
  Attributes expected = {{"K", Converted(value)}};
  if (!ends_string) expected.emplace_back("N", "");
  if (FreeTdsAttributes(converted_text) != expected) return false;
  if (DriverManagerKeywords(converted_text) != expected_keywords(converted.size(), !ends_string)) {
    return false;
  }

  bool ended = false;
  const std::string narrowed = Narrowed(written, &ended);
  // Where a NUL ends the narrowed text, the driver manager reads no further.
  const bool then_next = !ended && !ends_string;
  return DriverManagerKeywords("K=" + narrowed + (then_next ? next : "")) ==
         expected_keywords(narrowed.size(), then_next);
}

}  // namespace quorvel
