#pragma once

// OLE DB connection strings: building the program's own, parsing one, and mapping it onto a
// DSN-less ODBC string for the FreeTDS driver.

#include <QList>
#include <QPair>
#include <QString>

#include "shell/data_access_error.h"

namespace quorvel {

struct AppSettingsRecord;

// A value written unchanged unless it holds ';', '\'', '"', begins or ends with a space or begins
// with '='; then enclosed in double quotes with inner double quotes doubled.
QString QuoteConnectionValue(const QString& value);

// Provider, Password, Persist Security Info, User ID, Initial Catalog, Data Source, in this order.
QString BuildConnectionString(const AppSettingsRecord& settings);

// OLE DB rules: ';' separated "key=value" entries, values optionally quoted with '"' or '\''
// (the quote doubled inside). Keys keep their spelling; look-ups ignore case.
struct ConnectionStringEntries {
  QList<QPair<QString, QString>> entries;
  // The value of the first entry whose key matches without regard to case, or a null QString.
  QString Value(const QString& key) const;
};
Result<ConnectionStringEntries> ParseConnectionString(const QString& text);

// "Data Source" onto host and port: host, host,port, host\instance, tcp: prefix dropped,
// (local) . localhost = 127.0.0.1, port 1433 unless given; np: and lpc: refused.
struct ServerAddress {
  QString host;
  int port = 1433;
  bool port_given = false;
  // Without a port FreeTDS finds the instance's port through the server's browser service.
  QString instance;
};
Result<ServerAddress> ParseDataSource(const QString& data_source);

// The protocol the driver opens with: TDS 7.1 (SQL Server 2000, which FreeTDS greets with
// PRELOGIN) or TDS 7.0 (SQL Server 7.0, which knows no PRELOGIN).
enum class TdsVersion { k71, k70 };

// The DSN-less ODBC string for the FreeTDS driver: DRIVER (the name FreeTDS, or the driver's
// library when one is given) first, SERVER, PORT (left out when an instance is named without a
// port), UID, PWD, DATABASE, TDS_Version (7.1 unless asked), ClientCharset=UTF-8,
// Encryption=request. Each value is written in a form that the driver manager (in each of its
// readings) and the driver end where it ends (shell/odbc_value_form.h), so no value can add, end
// or override an attribute; one value that only the open form at the end carries ends the
// string. A value that no form carries (a "}" directly followed by ";", a NUL, ...), or a second
// one that needs the end, is refused with an error that names the field and never shows the
// value.
Result<QString> MapToOdbcConnectionString(const QString& ole_db_connection_string,
                                          TdsVersion version = TdsVersion::k71,
                                          const QString& driver_library = QString());

// The OLE DB string with the Password entry removed (what the connection shows after the open).
QString WithoutPassword(const QString& ole_db_connection_string);

}  // namespace quorvel
