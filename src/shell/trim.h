#pragma once

#include <QString>
#include <QStringView>

namespace quorvel {

// The text without the spaces at both ends. Tabs and other white space are part of the text, as
// the program's boxes and settings have always read them.
QString TrimSpaces(const QString& text);
// The same for a view: the part of it without those spaces.
QStringView TrimSpaces(QStringView text);

}  // namespace quorvel
