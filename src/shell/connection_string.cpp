#include "shell/connection_string.h"

#include "shell/app_settings.h"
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

// One "KEY=value" attribute of the ODBC string, written so that the driver manager (unixODBC)
// and the FreeTDS driver both end it where it ends: the manager picks the library to load from
// its own reading of the string, the driver the login from its own. The manager ends a braced
// value at a "}" that no second "}" follows, the driver at the first "};"; both end a bare value
// at the first ";". A value without "}" is braced where it needs to be (always followed by ";",
// as the driver needs); one with "}" goes bare, which only works without ";" and without a
// leading "{". Anything else would be read two ways and is refused, naming the field only.
Result<QString> OdbcAttribute(const char* odbc_key, const QString& value, const char* what,
                              bool always_brace) {
  const bool has_close = value.contains(QLatin1Char('}'));
  const bool has_separator = value.contains(QLatin1Char(';'));
  const bool opens_brace = value.startsWith(QLatin1Char('{'));
  if (value.contains(QChar(0))) {
    return DataAccessError{kBadConnectionString,
                           QStringLiteral("The %1 holds a NUL character, which the ODBC driver "
                                          "cannot take; it was not sent.")
                               .arg(QLatin1String(what))};
  }
  if (has_close && (has_separator || opens_brace)) {
    return DataAccessError{
        kBadConnectionString,
        QStringLiteral("The %1 holds a \"}\" together with a \";\" or a leading \"{\", which the "
                       "ODBC driver manager and the FreeTDS driver would read differently; it was "
                       "not sent. Use a %1 without that combination.")
            .arg(QLatin1String(what))};
  }
  const bool brace =
      !has_close && (always_brace || has_separator || opens_brace || value != value.trimmed());
  const QString written = brace ? QLatin1Char('{') + value + QLatin1Char('}') : value;
  return QLatin1String(odbc_key) + QLatin1Char('=') + written;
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

  QList<Result<QString>> attributes;
  attributes << (driver_library.isEmpty()
                     ? Result<QString>(QStringLiteral("DRIVER={FreeTDS}"))
                     : OdbcAttribute("DRIVER", driver_library, "driver library", true));
  attributes << OdbcAttribute("SERVER", server, "server name", false);
  if (!by_instance) attributes << QStringLiteral("PORT=%1").arg(address->port);
  attributes << OdbcAttribute("UID", entries.Value(QStringLiteral("User ID")), "login name", false)
             << OdbcAttribute("PWD", entries.Value(QStringLiteral("Password")), "password", true);
  if (!catalog.isEmpty()) attributes << OdbcAttribute("DATABASE", catalog, "database name", false);

  // The constant attributes come last, so no braced value ends the string.
  QStringList parts;
  for (Result<QString>& attribute : attributes) {
    if (!attribute) return attribute.error();
    parts << *attribute;
  }
  parts << (version == TdsVersion::k70 ? QStringLiteral("TDS_Version=7.0")
                                       : QStringLiteral("TDS_Version=7.1"))
        << QStringLiteral("ClientCharset=UTF-8") << QStringLiteral("Encryption=request");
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
