#include "shell/connection_string.h"

#include <optional>

#include "shell/app_settings.h"
#include "shell/odbc_value_form.h"
#include "shell/trim.h"

namespace quorvel {

namespace {

// The number OLE DB gives a connection string it cannot read (DB_E_BADINITSTRING style).
constexpr int32_t kBadConnectionString = -2147217805;
constexpr int32_t kBadDataSource = -2147467259;  // E_FAIL, as the provider reports it
constexpr int kDefaultPort = 1433;

DataAccessError BadString(const QString& why) {
  return DataAccessError{kBadConnectionString,
                         QStringLiteral("Format of the initialization string does not conform to "
                                        "the OLE DB specification: %1")
                             .arg(why)};
}

DataAccessError BadDataSource(const QString& why) { return DataAccessError{kBadDataSource, why}; }

bool NeedsQuotes(const QString& value) {
  if (value.isEmpty()) return false;
  // A leading '=' would join the "=" after the key and read as "==", an '=' inside the key.
  if (value.startsWith(QLatin1Char('='))) return true;
  return value.contains(QLatin1Char(';')) || value.contains(QLatin1Char('\'')) ||
         value.contains(QLatin1Char('"')) || value.startsWith(QLatin1Char(' ')) ||
         value.endsWith(QLatin1Char(' '));
}

// Keys may hold '=' only doubled; nothing we write needs it, but a parsed key is written back
// as it came.
QString EscapeKey(const QString& key) {
  QString out = key;
  out.replace(QLatin1Char('='), QStringLiteral("=="));
  return out;
}

QString JoinEntries(const QList<QPair<QString, QString>>& entries) {
  QStringList parts;
  parts.reserve(entries.size());
  for (const auto& [key, value] : entries) {
    parts << EscapeKey(key) + QLatin1Char('=') + QuoteConnectionValue(value);
  }
  return parts.join(QLatin1Char(';'));
}

bool IsThisMachine(const QString& host) {
  return host.isEmpty() || host == QLatin1String(".") ||
         host.compare(QLatin1String("(local)"), Qt::CaseInsensitive) == 0 ||
         host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0;
}

// What is wrong with a value that no form carries, and what to do; it never shows the value.
DataAccessError Unwritable(const char* what, const QString& why, const QString& advice = {}) {
  QString text = QStringLiteral("The %1 %2; it was not sent.").arg(QLatin1String(what), why);
  if (!advice.isEmpty()) text += QLatin1Char(' ') + advice;
  return DataAccessError{kBadConnectionString, text};
}

// One value of the ODBC string and the form it is written in.
struct OdbcValue {
  const char* keyword;
  const char* what;  // the field, as an error names it
  QString value;
  OdbcValueForm form = OdbcValueForm::kBraced;

  QString Attribute() const {
    return QLatin1String(keyword) + QLatin1Char('=') + WriteOdbcValue(value, form);
  }
};

// Picks the form of a value that the driver manager and the FreeTDS driver both read as it is
// (shell/odbc_value_form.h): braced or bare, in the order preferred, else open at the end of the
// string; refuses a value that fits none, naming the field only.
Result<OdbcValue> Choose(const char* keyword, const QString& value, const char* what,
                         bool prefer_braced) {
  if (value.contains(QChar(0))) {
    return Unwritable(what, QStringLiteral("holds a NUL character, which the ODBC driver cannot "
                                           "take"));
  }
  if (!value.isValidUtf16()) {
    return Unwritable(what, QStringLiteral("holds half of a character pair (a lone surrogate), "
                                           "which the ODBC driver cannot convert"));
  }
  // Blanks at either end are kept by both readers either way; braces show that they belong.
  prefer_braced = prefer_braced || value != value.trimmed();
  for (const OdbcValueForm form :
       {prefer_braced ? OdbcValueForm::kBraced : OdbcValueForm::kBare,
        prefer_braced ? OdbcValueForm::kBare : OdbcValueForm::kBraced, OdbcValueForm::kOpenAtEnd}) {
    if (OdbcValueReadsAlike(value, form)) return OdbcValue{keyword, what, value, form};
  }
  return Unwritable(
      what,
      QStringLiteral("holds characters that the ODBC driver manager and the FreeTDS driver "
                     "would read differently wherever it stood in the connection string "
                     "(a \"}\" directly followed by \";\", or a \"}\" together with a "
                     "\";\" or a leading \"{\", where the driver manager also takes "
                     "letters such as \u013b, \u017d and \u017b for \";\", \"}\" and "
                     "\"{\")"),
      QStringLiteral("Use a %1 without that combination.").arg(QLatin1String(what)));
}

// The driver manager loads the library from its own reading of the string, which must be the
// path byte for byte: printable ASCII, no braces, no ";".
bool IsPlainPath(const QString& path) {
  for (const QChar c : path) {
    if (c.unicode() < 0x20 || c.unicode() > 0x7E || c == QLatin1Char('{') ||
        c == QLatin1Char('}') || c == QLatin1Char(';')) {
      return false;
    }
  }
  return !path.isEmpty();
}

}  // namespace

QString QuoteConnectionValue(const QString& value) {
  if (!NeedsQuotes(value)) return value;
  QString inner = value;
  inner.replace(QLatin1Char('"'), QStringLiteral("\"\""));
  return QLatin1Char('"') + inner + QLatin1Char('"');
}

QString BuildConnectionString(const AppSettingsRecord& settings) {
  return JoinEntries({
      {QStringLiteral("Provider"), QStringLiteral("SQLOLEDB.1")},
      {QStringLiteral("Password"), settings.AdminPassword},
      {QStringLiteral("Persist Security Info"), QStringLiteral("False")},
      {QStringLiteral("User ID"), settings.AdminLogin},
      {QStringLiteral("Initial Catalog"), QStringLiteral("master")},
      {QStringLiteral("Data Source"), settings.ServerName},
  });
}

QString ConnectionStringEntries::Value(const QString& key) const {
  for (const auto& [entry_key, entry_value] : entries) {
    if (entry_key.compare(key, Qt::CaseInsensitive) == 0) {
      // An empty value is still present: return an empty, non-null text.
      return entry_value.isNull() ? QString(QLatin1String("")) : entry_value;
    }
  }
  return QString();
}

Result<ConnectionStringEntries> ParseConnectionString(const QString& text) {
  ConnectionStringEntries result;
  const qsizetype n = text.size();
  qsizetype i = 0;
  while (i < n) {
    // Skip separators and the spaces around them.
    while (i < n && (text.at(i) == QLatin1Char(';') || text.at(i) == QLatin1Char(' '))) ++i;
    if (i >= n) break;

    // Key up to the first single '='; "==" stands for one '=' inside the key.
    QString key;
    bool found_equals = false;
    while (i < n) {
      const QChar c = text.at(i);
      if (c == QLatin1Char('=')) {
        if (i + 1 < n && text.at(i + 1) == QLatin1Char('=')) {
          key += c;
          i += 2;
          continue;
        }
        found_equals = true;
        ++i;
        break;
      }
      if (c == QLatin1Char(';')) break;
      key += c;
      ++i;
    }
    key = TrimSpaces(key);
    if (!found_equals) return BadString(QStringLiteral("an entry has no '='"));
    if (key.isEmpty()) return BadString(QStringLiteral("an entry has no key"));

    while (i < n && text.at(i) == QLatin1Char(' ')) ++i;
    QString value;
    if (i < n && (text.at(i) == QLatin1Char('"') || text.at(i) == QLatin1Char('\''))) {
      const QChar quote = text.at(i++);
      bool closed = false;
      while (i < n) {
        const QChar c = text.at(i++);
        if (c == quote) {
          if (i < n && text.at(i) == quote) {
            value += c;
            ++i;
            continue;
          }
          closed = true;
          break;
        }
        value += c;
      }
      if (!closed) return BadString(QStringLiteral("a quoted value is not closed"));
      while (i < n && text.at(i) == QLatin1Char(' ')) ++i;
      if (i < n && text.at(i) != QLatin1Char(';')) {
        return BadString(QStringLiteral("text follows a quoted value"));
      }
    } else {
      const qsizetype end = text.indexOf(QLatin1Char(';'), i);
      value = TrimSpaces(text.mid(i, end < 0 ? n - i : end - i));
      i = end < 0 ? n : end;
    }
    if (value.isNull()) value = QLatin1String("");
    result.entries.append({key, value});
  }
  return result;
}

Result<ServerAddress> ParseDataSource(const QString& data_source) {
  QString text = TrimSpaces(data_source);
  const qsizetype colon = text.indexOf(QLatin1Char(':'));
  if (colon >= 0) {
    const QString protocol = text.left(colon).trimmed().toLower();
    if (protocol == QLatin1String("tcp")) {
      text = TrimSpaces(text.mid(colon + 1));
    } else if (protocol == QLatin1String("np") || protocol == QLatin1String("lpc")) {
      return BadDataSource(
          QStringLiteral("The server name \"%1\" asks for the %2: protocol, which cannot be used "
                         "here; give the server as host or host,port (TCP).")
              .arg(data_source, protocol));
    }
    // Anything else (an IPv6 address, say) is left to the name look-up.
  }

  ServerAddress address;
  const qsizetype comma = text.indexOf(QLatin1Char(','));
  QString host_part = text;
  if (comma >= 0) {
    host_part = TrimSpaces(text.left(comma));
    const QString port_text = text.mid(comma + 1).trimmed();
    bool ok = false;
    const int port = port_text.toInt(&ok, 10);
    if (!ok || port < 1 || port > 65535) {
      return BadDataSource(
          QStringLiteral("The server name \"%1\" has no valid port after the comma.")
              .arg(data_source));
    }
    address.port = port;
    address.port_given = true;
  } else {
    address.port = kDefaultPort;
  }

  const qsizetype backslash = host_part.indexOf(QLatin1Char('\\'));
  if (backslash >= 0) {
    address.instance = TrimSpaces(host_part.mid(backslash + 1));
    host_part = TrimSpaces(host_part.left(backslash));
  }
  address.host = IsThisMachine(host_part) ? QStringLiteral("127.0.0.1") : host_part;
  return address;
}

Result<QString> MapToOdbcConnectionString(const QString& ole_db_connection_string,
                                          TdsVersion version, const QString& driver_library) {
  Result<ConnectionStringEntries> parsed = ParseConnectionString(ole_db_connection_string);
  if (!parsed) return parsed.error();
  const ConnectionStringEntries& entries = parsed.value();

  Result<ServerAddress> address = ParseDataSource(entries.Value(QStringLiteral("Data Source")));
  if (!address) return address.error();

  // With an instance and no port, FreeTDS asks the server's browser service for the port.
  const bool by_instance = !address->instance.isEmpty() && !address->port_given;
  const QString server =
      by_instance ? address->host + QLatin1Char('\\') + address->instance : address->host;
  const QString catalog = entries.Value(QStringLiteral("Initial Catalog"));

  QString driver = QStringLiteral("DRIVER={FreeTDS}");
  if (!driver_library.isEmpty()) {
    if (!IsPlainPath(driver_library)) {
      return Unwritable("driver library",
                        QStringLiteral("path holds characters other than printable ASCII, "
                                       "braces or \";\", which the ODBC driver manager would not "
                                       "read as they are"));
    }
    driver = QStringLiteral("DRIVER={%1}").arg(driver_library);
  }

  // DRIVER comes first, so no value can come before the library the driver manager loads; the
  // constant attributes follow the values, and a value in the open form ends the string.
  QStringList parts = {driver};
  std::optional<OdbcValue> at_end;
  const auto place = [&](const Result<OdbcValue>& chosen) -> std::optional<DataAccessError> {
    if (!chosen.ok()) return chosen.error();
    const OdbcValue& value = chosen.value();
    if (value.form != OdbcValueForm::kOpenAtEnd) {
      parts << value.Attribute();
      return std::nullopt;
    }
    if (!at_end) {
      at_end = value;
      return std::nullopt;
    }
    return Unwritable(value.what,
                      QStringLiteral("could only be written at the end of the connection string, "
                                     "where the %1 already stands (the ODBC driver manager and the "
                                     "FreeTDS driver would read either differently anywhere else)")
                          .arg(QLatin1String(at_end->what)),
                      QStringLiteral("Change one of them."));
  };
  if (auto error = place(Choose("SERVER", server, "server name", false))) return *error;
  if (!by_instance) parts << QStringLiteral("PORT=%1").arg(address->port);
  if (auto error =
          place(Choose("UID", entries.Value(QStringLiteral("User ID")), "login name", false))) {
    return *error;
  }
  if (auto error =
          place(Choose("PWD", entries.Value(QStringLiteral("Password")), "password", true))) {
    return *error;
  }
  if (!catalog.isEmpty()) {
    if (auto error = place(Choose("DATABASE", catalog, "database name", false))) return *error;
  }
  parts << (version == TdsVersion::k70 ? QStringLiteral("TDS_Version=7.0")
                                       : QStringLiteral("TDS_Version=7.1"))
        << QStringLiteral("ClientCharset=UTF-8") << QStringLiteral("Encryption=request");
  if (at_end) parts << at_end->Attribute();
  return parts.join(QLatin1Char(';'));
}

QString WithoutPassword(const QString& ole_db_connection_string) {
  Result<ConnectionStringEntries> parsed = ParseConnectionString(ole_db_connection_string);
  // A string that does not parse could hide the password anywhere: show none of it.
  if (!parsed) return QString();
  QList<QPair<QString, QString>> kept;
  for (const auto& entry : parsed->entries) {
    const QString key = entry.first.toLower();
    if (key == QLatin1String("password") || key == QLatin1String("pwd")) continue;
    kept.append(entry);
  }
  return JoinEntries(kept);
}

}  // namespace quorvel
