// The settings file as the program reads it at start-up, from any bytes: the decoding, the
// profile rules for every key, the 254-character cut, the null rule, the path expansion and the
// number conversion.

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QTemporaryDir>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz_check.h"
#include "shell/app_settings.h"
#include "shell/profile_reader.h"

namespace {

using quorvel::AppSettings;
using quorvel::AppSettingsRecord;
using quorvel::FindProfileValue;

struct Key {
  const char* name;
  const char* default_value;
  QString AppSettingsRecord::*field;
  bool stored_as_read;  // no null rule, no path expansion
};

const Key kKeys[] = {
    {"ServerName", "(local)", &AppSettingsRecord::ServerName, true},
    {"UserLogin", "tevra_prog", &AppSettingsRecord::UserLogin, true},
    {"UserPassword", "", &AppSettingsRecord::UserPassword, false},
    {"AdminLogin", "sa", &AppSettingsRecord::AdminLogin, true},
    {"AdminPassword", "", &AppSettingsRecord::AdminPassword, false},
    {"BaseName", "Harvix", &AppSettingsRecord::BaseName, true},
    {"FileMDF", "", &AppSettingsRecord::FileMDF, false},
    {"FileLDF", "", &AppSettingsRecord::FileLDF, false},
    {"FileBackup", "", &AppSettingsRecord::FileBackup, false},
};

// Characters as the 254 cut counts them: a surrogate pair is one.
qsizetype Characters(const QString& text) {
  qsizetype count = 0;
  for (qsizetype i = 0; i < text.size(); ++i, ++count) {
    if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) ++i;
  }
  return count;
}

std::string Show(const std::optional<QString>& value) {
  return value ? '"' + value->toStdString() + '"' : std::string("(absent)");
}

void CheckLookUp(const QString& text, const QString& key) {
  const QString section = QStringLiteral("Settings");
  const std::optional<QString> value = FindProfileValue(text, section, key);
  // Section and key names ignore letter case and the blanks around them.
  const std::optional<QString> again =
      FindProfileValue(text, QStringLiteral(" sETTINGS\t"), key.toUpper());
  FUZZ_CHECK(value == again, "%s: %s, with other letter case %s", qPrintable(key),
             Show(value).c_str(), Show(again).c_str());
  if (!value) return;
  FUZZ_CHECK(!value->isNull(), "%s: a present value is a text", qPrintable(key));
  FUZZ_CHECK(!value->contains(QLatin1Char('\n')) && !value->contains(QLatin1Char('\r')),
             "%s: a value ends at the end of its line", qPrintable(key));
  // The first occurrence counts: a later line for the same key changes nothing.
  const std::optional<QString> later =
      FindProfileValue(text + QStringLiteral("\n") + key + QStringLiteral("=later"), section, key);
  FUZZ_CHECK(later == value, "%s: %s became %s after a later line", qPrintable(key),
             Show(value).c_str(), Show(later).c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The program's folder, where ReadSettings looks for Quorvel.ini, for the whole run.
  static QTemporaryDir folder;
  quorvel::SetProgramFolderForTest(folder.path());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  const QString text = quorvel::DecodeProfileText(bytes);
  for (const Key& key : kKeys) CheckLookUp(text, QString::fromLatin1(key.name));
  CheckLookUp(text, QStringLiteral("CommandTimeout"));

  QFile file(quorvel::SettingsFilePath());
  FUZZ_CHECK(
      file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size(),
      "cannot write %s", qPrintable(file.fileName()));
  file.close();
  quorvel::ResetAppSettingsForTest();
  quorvel::ReadSettings();
  const AppSettingsRecord& settings = AppSettings();

  const QString section = QStringLiteral("Settings");
  for (const Key& key : kKeys) {
    if (!key.stored_as_read) continue;
    const QString& stored = settings.*key.field;
    const QString read = FindProfileValue(text, section, QString::fromLatin1(key.name))
                             .value_or(QString::fromLatin1(key.default_value));
    // The value as read, or its first 254 characters.
    FUZZ_CHECK(stored == read || (read.startsWith(stored) && Characters(stored) == 254),
               "%s: stored \"%s\" for \"%s\"", key.name, qPrintable(stored), qPrintable(read));
  }
  // The null rule: a password that reads as NULL in any letter case is empty.
  FUZZ_CHECK(settings.AdminPassword.toUpper() != QLatin1String("NULL") &&
                 settings.UserPassword.toUpper() != QLatin1String("NULL"),
             "a password of NULL is stored");
  const QString timeout_text =
      FindProfileValue(text, section, QStringLiteral("CommandTimeout")).value_or("90");
  if (Characters(timeout_text) <= 254) {
    const int16_t expected = quorvel::ToCommandTimeout(quorvel::ReadLenientNumber(timeout_text));
    FUZZ_CHECK(settings.CommandTimeout == expected, "CommandTimeout \"%s\" stored as %d, not %d",
               qPrintable(timeout_text), settings.CommandTimeout, expected);
  }
  return 0;
}
