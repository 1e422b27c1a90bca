#include "shell/trim.h"

namespace quorvel {

QString TrimSpaces(const QString& text) {
  qsizetype begin = 0;
  qsizetype end = text.size();
  while (begin < end && text[begin] == u' ') ++begin;
  while (end > begin && text[end - 1] == u' ') --end;
  if (begin == 0 && end == text.size()) return text;
  return text.mid(begin, end - begin);
}

}  // namespace quorvel
