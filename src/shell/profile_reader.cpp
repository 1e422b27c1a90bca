#include "shell/profile_reader.h"

#include <QByteArray>
#include <QStringDecoder>
#include <QStringList>
#include <array>

namespace quorvel {

namespace {

// Windows-1252 at 0x80..0x9F; the five unassigned bytes keep their C1 code points, as Windows
// itself maps them.
constexpr std::array<char16_t, 32> kCp1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

QString DecodeCp1252(QByteArrayView bytes) {
  QString out;
  out.reserve(bytes.size());
  for (char byte : bytes) {
    const auto b = static_cast<unsigned char>(byte);
    out += (b >= 0x80 && b <= 0x9F) ? QChar(kCp1252High[b - 0x80]) : QChar(b);
  }
  return out;
}

bool IsBlank(QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); }

QString TrimBlanks(QStringView text) {
  qsizetype begin = 0;
  qsizetype end = text.size();
  while (begin < end && IsBlank(text[begin])) ++begin;
  while (end > begin && IsBlank(text[end - 1])) --end;
  return text.mid(begin, end - begin).toString();
}

// The section name of a "[name]" line, or nullopt when the line is no section header.
std::optional<QString> SectionName(const QString& line) {
  if (!line.startsWith(QLatin1Char('['))) return std::nullopt;
  const qsizetype close = line.indexOf(QLatin1Char(']'), 1);
  return TrimBlanks(QStringView(line).mid(1, close < 0 ? line.size() - 1 : close - 1));
}

}  // namespace

QString DecodeProfileText(const QByteArray& bytes) {
  if (bytes.startsWith("\xFF\xFE") || bytes.startsWith("\xFE\xFF")) {
    // Notepad's "Unicode" files; the decoder reads the byte order from the mark.
    QStringDecoder utf16(bytes.startsWith("\xFF\xFE") ? QStringConverter::Utf16LE
                                                      : QStringConverter::Utf16BE);
    return utf16(QByteArrayView(bytes).sliced(2));
  }
  QByteArrayView body(bytes);
  if (body.startsWith("\xEF\xBB\xBF")) body = body.sliced(3);
  QStringDecoder utf8(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
  QString text = utf8(body);
  if (!utf8.hasError()) return text;
  return DecodeCp1252(body);
}

std::optional<QString> FindProfileValue(const QString& text, const QString& section,
                                        const QString& key) {
  const QString wanted_section = TrimBlanks(section);
  const QString wanted_key = TrimBlanks(key);
  bool in_section = false;
  bool seen_section = false;
  qsizetype pos = 0;
  const qsizetype n = text.size();
  while (pos <= n) {
    qsizetype end = pos;
    while (end < n && text[end] != QLatin1Char('\n') && text[end] != QLatin1Char('\r')) ++end;
    const QString line = TrimBlanks(QStringView(text).mid(pos, end - pos));
    pos = end + 1;
    if (end < n && text[end] == QLatin1Char('\r') && end + 1 < n &&
        text[end + 1] == QLatin1Char('\n')) {
      ++pos;
    }

    if (std::optional<QString> name = SectionName(line)) {
      if (in_section) return std::nullopt;  // only the first section of that name is read
      in_section = !seen_section && name->compare(wanted_section, Qt::CaseInsensitive) == 0;
      seen_section = seen_section || in_section;
      continue;
    }
    if (!in_section || line.isEmpty() || line.startsWith(QLatin1Char(';'))) continue;
    const qsizetype equals = line.indexOf(QLatin1Char('='));
    if (equals < 0) continue;
    if (TrimBlanks(QStringView(line).left(equals)).compare(wanted_key, Qt::CaseInsensitive) != 0) {
      continue;
    }
    QString value = TrimBlanks(QStringView(line).mid(equals + 1));
    if (value.size() >= 2 && value.front() == value.back() &&
        (value.front() == QLatin1Char('"') || value.front() == QLatin1Char('\''))) {
      value = value.mid(1, value.size() - 2);
    }
    if (value.isNull()) value = QLatin1String("");
    return value;
  }
  return std::nullopt;
}

}  // namespace quorvel
