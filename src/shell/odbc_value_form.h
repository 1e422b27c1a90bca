#pragma once

// How one value goes into the ODBC connection string so that every reader of the string ends it
// where it ends, and so no value can add, end or override an attribute.
//
// Two programs read the string, each its own way:
// - unixODBC's driver manager (2.3.11, SQLDriverConnectW) narrows the wide string to one byte
//   per UTF-16 unit, the unit's low byte, whatever the locale, and reads DRIVER (the library it
//   loads), DSN and its own DM...Attr attributes from that; the narrowed text ends at the first
//   NUL byte. So U+013B reads as ";", U+017D as "}", U+017B as "{", and U+0100 ends the text.
//   A braced value ends at a "}" that no second "}" follows ("}}" stands for "}"), a bare one at
//   ";". The driver gets the wide string as it came.
// - FreeTDS reads the wide string converted to UTF-8, where only ASCII characters can end a
//   value: a braced value ends at the first "};" (or the end of the string, keeping a last "}"),
//   a bare one at ";".
// A driver manager that converted the string properly would see what FreeTDS sees; a value must
// read alike in that view too, so that nothing rests on the narrowing being as it is.

#include <QString>

namespace quorvel {

enum class OdbcValueForm {
  kBraced,     // {value} followed by ";"
  kBare,       // value followed by ";"
  kOpenAtEnd,  // {value with no closing brace, ending the string: for one value only
};

// The value as written in that form.
QString WriteOdbcValue(const QString& value, OdbcValueForm form);

// True when "KEY=" and the value in that form, then ";NEXT=" (or the end of the string for
// kOpenAtEnd), reads in FreeTDS as KEY with exactly this value followed by NEXT, and in each view
// of the driver manager as KEY followed by NEXT (or by nothing, where the narrowed text ends
// inside the value) and by no other keyword.
bool OdbcValueReadsAlike(const QString& value, OdbcValueForm form);

}  // namespace quorvel
