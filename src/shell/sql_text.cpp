#include "shell/sql_text.h"

namespace quorvel {

namespace {

// Encloses the text in the two delimiters, doubling every closing delimiter inside it so the
// server reads the whole text as one token.
QString Enclose(const QString& text, QChar open, QChar close) {
  QString out;
  out.reserve(text.size() + 2 + text.count(close));
  out += open;
  for (QChar c : text) {
    out += c;
    if (c == close) out += c;
  }
  out += close;
  return out;
}

}  // namespace

QString UnicodeLiteral(const QString& text) { return QLatin1Char('N') + StringLiteral(text); }

QString StringLiteral(const QString& text) {
  return Enclose(text, QLatin1Char('\''), QLatin1Char('\''));
}

QString DelimitIdentifier(const QString& name) {
  return Enclose(name, QLatin1Char('['), QLatin1Char(']'));
}

}  // namespace quorvel
