#pragma once

// What a failed open tells the administrator: the driver's own words, the server that was
// tried, and one plain next step where the cause is known.

#include <QString>

#include "shell/data_access_error.h"

namespace quorvel {

// The FreeTDS ODBC driver's library where its package puts it. The open falls back to it when
// the driver manager knows no driver of the name FreeTDS (an empty or missing odbcinst.ini).
QString FreeTdsDriverLibrary();

// True for the driver manager's report that it cannot load the driver it was named.
bool DriverNotLoaded(const DataAccessError& error);

// The error of a failed open of the OLE DB connection string, with the server tried and a next
// step added where the cause is known: an unknown host (or host:port written with a colon),
// nothing listening at the port, no answer from the browser service for a named instance, no
// answer in time, a driver that is not installed. A refusal by the server (a login that failed)
// or of the connection string itself comes back unchanged.
DataAccessError ExplainOpenFailure(const DataAccessError& error,
                                   const QString& ole_db_connection_string);

}  // namespace quorvel
