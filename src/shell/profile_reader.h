#pragma once

// Our own reader of Windows initialisation files with the profile-string rules.

#include <QString>
#include <optional>

namespace quorvel {

// Decodes the file's bytes: UTF-8 when valid (a BOM skipped), otherwise Windows-1252.
QString DecodeProfileText(const QByteArray& bytes);

// The value of the key in the section of the text: section and key names without regard to
// case, the value after the first '=', spaces and tabs stripped, one enclosing pair of quotes
// removed, first occurrence wins, ';' comment lines ignored. nullopt when the key or section is
// absent; an empty text when the key is present with nothing after '='.
std::optional<QString> FindProfileValue(const QString& text, const QString& section,
                                        const QString& key);

}  // namespace quorvel
