#include "shell/app_settings.h"

#include <locale.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "shell/file_search.h"
#include "shell/profile_reader.h"
#include "shell/server_connection.h"
#include "shell/trim.h"

namespace quorvel {

namespace {

constexpr char kSection[] = "Settings";
constexpr qsizetype kMaxValueLength = 254;
// Far beyond any settings file; a larger one is refused rather than read into memory.
constexpr qint64 kMaxSettingsFileBytes = 16 * 1024 * 1024;
// The number a file that cannot be read carries (the classic "Path/File access error").
constexpr int32_t kFileAccessError = 75;

QString& ProgramFolderOverride() {
  static QString folder;
  return folder;
}

// The first `count` characters, counting a surrogate pair as one character.
QString LeftCharacters(const QString& text, qsizetype count) {
  qsizetype units = 0;
  for (qsizetype chars = 0; chars < count && units < text.size(); ++chars) {
    units += (text[units].isHighSurrogate() && units + 1 < text.size() &&
              text[units + 1].isLowSurrogate())
                 ? 2
                 : 1;
  }
  return units >= text.size() ? text : text.left(units);
}

qsizetype CharacterCount(const QString& text) {
  qsizetype count = 0;
  for (qsizetype i = 0; i < text.size(); ++i, ++count) {
    if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) ++i;
  }
  return count;
}

// The key's value in already decoded file text, by the profile rules and the 254 cut.
QString LookUpValue(const QString& text, const QString& section, const QString& key,
                    const QString& default_value) {
  return LeftCharacters(FindProfileValue(text, section, key).value_or(default_value),
                        kMaxValueLength);
}

// The file's text. A missing file reads as an empty one, as the platform's reader treats it.
Result<QString> ReadProfileText(const QString& file_path) {
  QFile file(file_path);
  if (!file.exists()) return QString();
  auto failure = [&](const QString& why) {
    return DataAccessError{kFileAccessError,
                           QStringLiteral("The settings file %1 cannot be read: %2")
                               .arg(QDir::toNativeSeparators(file_path), why)};
  };
  if (!file.open(QIODevice::ReadOnly)) return failure(file.errorString());
  const auto too_large = [&] {
    return failure(QStringLiteral("it is larger than %1 bytes.").arg(kMaxSettingsFileBytes));
  };
  if (file.size() > kMaxSettingsFileBytes) return too_large();
  // Read piece by piece: read(n) reserves all n bytes at once, 16 MiB for a file of a few lines.
  QByteArray bytes;
  while (bytes.size() <= kMaxSettingsFileBytes) {
    const QByteArray piece = file.read(64 * 1024);
    if (piece.isEmpty()) break;
    bytes += piece;
  }
  if (file.error() != QFileDevice::NoError) return failure(file.errorString());
  if (bytes.size() > kMaxSettingsFileBytes) return too_large();  // it grew after the check
  return DecodeProfileText(bytes);
}

QString ApplyNullRule(const QString& value) {
  return value.toUpper() == QLatin1String("NULL") ? QString(QLatin1String("")) : value;
}

QString ApplyPathRule(const QString& value) {
  return CharacterCount(value) > 5 ? ExpandPathTokens(value) : value;
}

double RoundHalfToEven(double value) {
  const double floor_value = std::floor(value);
  const double fraction = value - floor_value;
  if (fraction < 0.5) return floor_value;
  if (fraction > 0.5) return floor_value + 1;
  return std::fmod(floor_value, 2.0) == 0 ? floor_value : floor_value + 1;
}

bool IsSkippedInNumber(QChar c) {
  return c == QLatin1Char(' ') || c == QLatin1Char('\t') || c == QLatin1Char('\n');
}

// The value of an ASCII digit or letter in bases up to 36, or -1.
int DigitValue(QChar c) {
  const char16_t u = c.unicode();
  if (u >= '0' && u <= '9') return u - '0';
  if (u >= 'a' && u <= 'z') return u - 'a' + 10;
  if (u >= 'A' && u <= 'Z') return u - 'A' + 10;
  return -1;
}

}  // namespace

AppSettingsRecord& AppSettings() {
  static AppSettingsRecord settings;
  return settings;
}

void ResetAppSettingsForTest() { AppSettings() = AppSettingsRecord(); }

QString ProgramFolder() {
  if (!ProgramFolderOverride().isEmpty()) return ProgramFolderOverride();
  static const QString folder = [] {
    QString executable = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
    if (executable.isEmpty() && QCoreApplication::instance() != nullptr) {
      executable = QCoreApplication::applicationFilePath();
    }
    return FolderOfExecutable(executable);
  }();
  return folder;
}

QString FolderOfExecutable(const QString& executable_path) {
  const qsizetype slash = executable_path.lastIndexOf(QLatin1Char('/'));
  if (slash < 0) return QStringLiteral(".");
  return slash == 0 ? QStringLiteral("/") : executable_path.left(slash);
}

void SetProgramFolderForTest(const QString& folder) { ProgramFolderOverride() = folder; }

QString SettingsFilePath() { return ProgramFolder() + QStringLiteral("/Quorvel.ini"); }

QString ReadProfileValue(const QString& file_path, const QString& section, const QString& key,
                         const QString& default_value) {
  Result<QString> text = ReadProfileText(file_path);
  if (!text) {
    ShowErrorBox(QString(), text.error());
    return QString(QLatin1String(""));
  }
  return LookUpValue(*text, section, key, default_value);
}

void ReadSettings() {
  AppSettingsRecord& settings = AppSettings();
  const QString path = SettingsFilePath();

  // Without a readable file every key reads as absent; the file is read once for all keys.
  QString text;
  bool readable = true;
  if (OrdinaryFileExists(path)) {
    Result<QString> read = ReadProfileText(path);
    if (read) {
      text = *read;
    } else {
      // One report for the whole file; every field then holds what a failed read gives.
      ShowErrorBox(QString(), read.error());
      readable = false;
    }
  }
  const QString section = QString::fromLatin1(kSection);
  auto value = [&](const char* key, const char* default_value) {
    if (!readable) return QString(QLatin1String(""));
    return LookUpValue(text, section, QString::fromLatin1(key), QString::fromLatin1(default_value));
  };

  settings.ServerName = value("ServerName", "(local)");
  settings.UserLogin = value("UserLogin", "tevra_prog");
  settings.UserPassword = ApplyNullRule(value("UserPassword", ""));
  settings.AdminLogin = value("AdminLogin", "sa");
  settings.AdminPassword = ApplyNullRule(value("AdminPassword", ""));
  settings.BaseName = value("BaseName", "Harvix");
  settings.CommandTimeout = ToCommandTimeout(ReadLenientNumber(value("CommandTimeout", "90")));
  settings.FileMDF = ApplyPathRule(value("FileMDF", ""));
  settings.FileLDF = ApplyPathRule(value("FileLDF", ""));
  settings.FileBackup = ApplyPathRule(value("FileBackup", ""));
}

QString ExpandPathTokens(const QString& text) {
  const QString trimmed = TrimSpaces(text);
  if (CharacterCount(trimmed) <= 6) return trimmed;
  QString result = text;
  result.replace(QStringLiteral("%windir%"), qEnvironmentVariable("windir"), Qt::CaseInsensitive);
  result.replace(QStringLiteral("%ProgramFiles%"), qEnvironmentVariable("ProgramFiles"),
                 Qt::CaseInsensitive);
  result.replace(QStringLiteral("%App.Path%"), ProgramFolder(), Qt::CaseInsensitive);
  return result;
}

double ReadLenientNumber(const QString& text) {
  QString s;
  s.reserve(text.size());
  for (QChar c : text) {
    if (!IsSkippedInNumber(c)) s += c;
  }

  if (s.size() >= 2 && s[0] == QLatin1Char('&')) {
    const QChar radix = s[1].toUpper();
    const int base = radix == QLatin1Char('H') ? 16 : radix == QLatin1Char('O') ? 8 : 0;
    if (base == 0) return 0;
    double number = 0;
    for (qsizetype i = 2; i < s.size(); ++i) {
      const int digit = DigitValue(s[i]);
      if (digit < 0 || digit >= base) break;
      number = number * base + digit;
    }
    return number;
  }

  // Collect the longest prefix that has the form of a number, then convert it.
  QByteArray number;
  qsizetype i = 0;
  auto take_digits = [&] {
    bool any = false;
    while (i < s.size() && s[i] >= QLatin1Char('0') && s[i] <= QLatin1Char('9')) {
      number += static_cast<char>(s[i++].unicode());
      any = true;
    }
    return any;
  };
  if (i < s.size() && (s[i] == QLatin1Char('+') || s[i] == QLatin1Char('-'))) {
    number += static_cast<char>(s[i++].unicode());
  }
  bool digits = take_digits();
  if (i < s.size() && s[i] == QLatin1Char('.')) {
    number += '.';
    ++i;
    digits = take_digits() || digits;
  }
  if (!digits) return 0;
  if (i < s.size() && (s[i].toUpper() == QLatin1Char('E') || s[i].toUpper() == QLatin1Char('D'))) {
    const qsizetype mark = i;
    const qsizetype kept = number.size();
    number += 'e';
    ++i;
    if (i < s.size() && (s[i] == QLatin1Char('+') || s[i] == QLatin1Char('-'))) {
      number += static_cast<char>(s[i++].unicode());
    }
    if (!take_digits()) {  // a bare E ends the number before it
      number.truncate(kept);
      i = mark;
    }
  }
  // The C form whatever the program's locale; an overflow reads as an infinity, which the
  // field's clamping then handles.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
  return strtod_l(number.constData(), nullptr, c_locale);
}

int16_t ToCommandTimeout(double value) {
  if (std::isnan(value)) return 0;
  const double rounded = RoundHalfToEven(value);
  if (rounded <= std::numeric_limits<int16_t>::min()) return std::numeric_limits<int16_t>::min();
  if (rounded >= std::numeric_limits<int16_t>::max()) return std::numeric_limits<int16_t>::max();
  return static_cast<int16_t>(rounded);
}

}  // namespace quorvel
