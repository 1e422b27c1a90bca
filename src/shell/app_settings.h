#pragma once

// Start values of the program, read once from Quorvel.ini beside the executable.

#include <QString>
#include <cstdint>

namespace quorvel {

struct AppSettingsRecord {
  QString ServerName;
  QString UserLogin;
  QString UserPassword;
  QString AdminLogin;
  QString AdminPassword;
  QString BaseName;
  int16_t CommandTimeout = 0;
  QString FileMDF;
  QString FileLDF;
  QString FileBackup;
};

// The process-wide record. All texts empty and CommandTimeout 0 until ReadSettings runs.
AppSettingsRecord& AppSettings();
void ResetAppSettingsForTest();

// Folder of the running executable, without a trailing separator except at the root ("/").
QString ProgramFolder();
// The folder part of an executable's absolute path, in the same form ("/" at the root).
QString FolderOfExecutable(const QString& executable_path);
// Tests point the program folder elsewhere; an empty text returns to the real one.
void SetProgramFolderForTest(const QString& folder);

// ProgramFolder() + "/Quorvel.ini" (at the root the separator doubles, as on Windows).
QString SettingsFilePath();

// Locates the settings file and fills every field of AppSettings(). A missing file (or one that
// is a folder, hidden or a system file) gives the built-in defaults silently.
void ReadSettings();

// The key's value in that section of that file by the profile-string rules, at most 254
// characters; the default when the key or the section is absent.
QString ReadProfileValue(const QString& file_path, const QString& section, const QString& key,
                         const QString& default_value);

// The text with %windir%, %ProgramFiles% and %App.Path% expanded (any letter case), unless the
// trimmed text is 6 characters or shorter.
QString ExpandPathTokens(const QString& text);

// The lenient number reader used for CommandTimeout: whitespace skipped anywhere, sign, digits,
// fraction, exponent (E or D), &H and &O prefixes; stops at the first character that cannot
// continue the number; no number reads as 0.
double ReadLenientNumber(const QString& text);

// Rounds half to even and fits the 16-bit field. Values outside -32768..32767 are clamped.
int16_t ToCommandTimeout(double value);

}  // namespace quorvel
