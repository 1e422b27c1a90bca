#pragma once

// Readable QString values in failure messages: GoogleTest finds PrintTo beside QString.

#include <QString>
#include <ostream>

inline void PrintTo(const QString& text, std::ostream* out) {
  *out << '"' << text.toStdString() << '"';
}
