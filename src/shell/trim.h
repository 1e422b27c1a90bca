#pragma once

#include <QString>

namespace quorvel {

// The text without the spaces at both ends. Tabs and other white space are part of the text, as
// the program's boxes and settings have always read them.
QString TrimSpaces(const QString& text);

}  // namespace quorvel
