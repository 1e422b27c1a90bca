#include "shell/open_failure.h"

#include <QStringList>

#include "shell/connection_string.h"
#include "shell/data_access_diagnostics.h"

namespace quorvel {
namespace {

// "host:1433": a port written after a colon, which neither FreeTDS nor a name service reads as
// one. The host before it and the port, or nothing.
bool ColonPort(const QString& host, QString* before, QString* port) {
  const qsizetype colon = host.indexOf(QLatin1Char(':'));
  if (colon <= 0 || colon != host.lastIndexOf(QLatin1Char(':'))) return false;
  const QString digits = host.mid(colon + 1);
  bool ok = false;
  const int value = digits.toInt(&ok, 10);
  if (!ok || value < 1 || value > 65535) return false;
  *before = host.left(colon);
  *port = digits;
  return true;
}

}  // namespace

QString FreeTdsDriverLibrary() { return QStringLiteral(QUORVEL_FREETDS_DRIVER_LIBRARY); }

bool DriverNotLoaded(const DataAccessError& error) {
  return error.description.startsWith(QLatin1String("Can't open lib"));
}

DataAccessError ExplainOpenFailure(const DataAccessError& error,
                                   const QString& ole_db_connection_string) {
  if (DriverNotLoaded(error)) {
    return DataAccessError{
        error.number,
        error.description +
            QStringLiteral("\r\nThe FreeTDS ODBC driver is not installed: install the package "
                           "tdsodbc, which registers it as FreeTDS (expected at %1).")
                .arg(FreeTdsDriverLibrary())};
  }
  const int32_t n = error.number;
  const bool unreached = n == kFreeTdsUnknownHost || n == kFreeTdsUnavailable ||
                         n == kFreeTdsTimedOut || n == kErrTimeout ||
                         n == kFreeTdsConnectionFailed || n == kFreeTdsReadFailed ||
                         n == kFreeTdsUnexpectedEof;
  if (!unreached) return error;
  Result<ConnectionStringEntries> entries = ParseConnectionString(ole_db_connection_string);
  if (!entries) return error;
  Result<ServerAddress> address = ParseDataSource(entries->Value(QStringLiteral("Data Source")));
  if (!address) return error;
  const QString& host = address->host;
  const QString port = QString::number(address->port);
  const bool by_browser = !address->instance.isEmpty() && !address->port_given;

  QStringList lines{error.description};
  if (by_browser) {
    lines << QStringLiteral(
                 "Server tried: %1, instance %2, its port asked of the server's "
                 "browser service (UDP port 1434).")
                 .arg(host, address->instance);
  } else {
    lines << QStringLiteral("Server tried: %1, port %2.").arg(host, port);
  }
  QString colon_host;
  QString colon_port;
  if (n == kFreeTdsUnknownHost && ColonPort(host, &colon_host, &colon_port)) {
    lines << QStringLiteral("Write the port after a comma: %1,%2.").arg(colon_host, colon_port);
  } else if (n == kFreeTdsUnknownHost) {
    lines << QStringLiteral("Check the server name: this machine cannot find %1.").arg(host);
  } else if (by_browser &&
             (n == kFreeTdsUnavailable || n == kFreeTdsTimedOut || n == kErrTimeout)) {
    lines << QStringLiteral(
                 "Check that the browser service (SQL Server Browser) runs on %1 and "
                 "that UDP port 1434 can be reached from here, or give the instance's "
                 "port: %1\\%2,port.")
                 .arg(host, address->instance);
  } else if (n == kFreeTdsUnavailable) {
    lines << QStringLiteral(
                 "Check that the server runs on %1 and that its TCP port %2 can be "
                 "reached from here.")
                 .arg(host, port);
  } else if (n == kFreeTdsTimedOut || n == kErrTimeout) {
    lines << QStringLiteral("Check that a SQL Server answers at %1, port %2.").arg(host, port);
  }
  return DataAccessError{error.number, lines.join(QStringLiteral("\r\n"))};
}

}  // namespace quorvel
