// The lenient number reader of CommandTimeout and the 16-bit rounding after it, on any text.
// The properties come from the reading rules, not from a second implementation: blanks count
// nowhere, the first character that cannot continue a number ends it, and the rounding stays
// within half of the number inside the field's range.

#include <QString>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "fuzz_check.h"
#include "shell/app_settings.h"

namespace {

bool SameNumber(double a, double b) {
  return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0;
}

QString WithoutBlanks(const QString& text) {
  QString out;
  for (QChar c : text) {
    if (c != QLatin1Char(' ') && c != QLatin1Char('\t') && c != QLatin1Char('\n')) out += c;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The text up to the first NUL byte reads the number; what follows is appended after a ';',
  // which no number can contain.
  const char* begin = reinterpret_cast<const char*>(data);
  const size_t cut = strnlen(begin, size);
  const QString text = QString::fromUtf8(begin, static_cast<qsizetype>(cut));
  const QString tail = QString::fromUtf8(begin + std::min(cut + 1, size),
                                         static_cast<qsizetype>(size - std::min(cut + 1, size)));

  const double number = quorvel::ReadLenientNumber(text);
  FUZZ_CHECK(!std::isnan(number), "\"%s\" reads as NaN", qPrintable(text));

  const double bare = quorvel::ReadLenientNumber(WithoutBlanks(text));
  FUZZ_CHECK(SameNumber(number, bare), "\"%s\" reads as %.17g, without its blanks as %.17g",
             qPrintable(text), number, bare);

  const double ended = quorvel::ReadLenientNumber(text + QLatin1Char(';') + tail);
  FUZZ_CHECK(SameNumber(number, ended), "\"%s\" reads as %.17g, followed by \";%s\" as %.17g",
             qPrintable(text), number, qPrintable(tail), ended);

  const int16_t timeout = quorvel::ToCommandTimeout(number);
  if (number >= -32768.5 && number <= 32767.5) {
    FUZZ_CHECK(std::fabs(timeout - number) <= 0.5, "%.17g rounds to %d", number, timeout);
  } else {
    FUZZ_CHECK(timeout == (number < 0 ? -32768 : 32767), "%.17g is held at %d", number, timeout);
  }
  return 0;
}
