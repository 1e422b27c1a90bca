#include "shell/trim.h"

namespace quorvel {

QStringView TrimSpaces(QStringView text) {
  qsizetype begin = 0;
  qsizetype end = text.size();
  while (begin < end && text[begin] == u' ') ++begin;
  while (end > begin && text[end - 1] == u' ') --end;
  return text.sliced(begin, end - begin);
}

QString TrimSpaces(const QString& text) {
  const QStringView trimmed = TrimSpaces(QStringView(text));
  if (trimmed.size() == text.size()) return text;
  return trimmed.toString();
}

}  // namespace quorvel
