#pragma once

// Readable QString values and text lists in failure messages: GoogleTest finds PrintTo beside
// the type.

#include <QString>
#include <ostream>

#include "shell/text_list.h"

inline void PrintTo(const QString& text, std::ostream* out) {
  *out << '"' << text.toStdString() << '"';
}

namespace quorvel {

inline void PrintTo(const TextList& texts, std::ostream* out) {
  *out << '{';
  for (qsizetype i = 0; i < texts.size(); ++i) {
    *out << (i > 0 ? ", \"" : "\"") << texts.at(i).toString().toStdString() << '"';
  }
  *out << '}';
}

}  // namespace quorvel
