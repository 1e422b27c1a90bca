#include "shell/trim.h"

#include <cstdint>
#include <cstring>

namespace quorvel {

QStringView TrimSpaces(QStringView text) {
  qsizetype begin = 0;
  qsizetype end = text.size();
  while (begin < end && text[begin] == u' ') ++begin;
  // Fixed-width columns come padded with many blanks: four at a time, then one by one.
  constexpr uint64_t kFourBlanks = 0x0020002000200020;
  while (end - begin >= 4) {
    uint64_t four;
    std::memcpy(&four, text.utf16() + end - 4, sizeof four);
    if (four != kFourBlanks) break;
    end -= 4;
  }
  while (end > begin && text[end - 1] == u' ') --end;
  return text.sliced(begin, end - begin);
}

QString TrimSpaces(const QString& text) {
  const QStringView trimmed = TrimSpaces(QStringView(text));
  if (trimmed.size() == text.size()) return text;
  return trimmed.toString();
}

}  // namespace quorvel
