#pragma once

// What the driver and the server said, and the one error the data layer makes of it.

#include <sql.h>

#include <QList>
#include <QString>
#include <cstdint>

#include "shell/data_access_error.h"

namespace quorvel {

// ADO's own status codes, so that errors raised by this layer look as the component's do.
constexpr int32_t kErrInvalidArgument = 3001;
constexpr int32_t kErrNoCurrentRecord = 3021;
constexpr int32_t kErrItemNotFound = 3265;
constexpr int32_t kErrObjectClosed = 3704;
constexpr int32_t kErrObjectOpen = 3705;
// OLE DB's codes for failures that carry no number of the driver or the server.
constexpr int32_t kErrTimeout = -2147217871;      // 0x80040E31 DB_E_ABORTLIMITREACHED
constexpr int32_t kErrUnspecified = -2147467259;  // 0x80004005 E_FAIL

inline DataAccessError MakeError(int32_t number, const QString& description) {
  return DataAccessError{number, description};
}

// "Operation is not allowed when the object is closed." (3704)
DataAccessError ClosedError();
// A statement or an open that took longer, as a whole, than its time-out allows.
DataAccessError TimeoutError();

// One diagnostic record as the driver manager hands it over.
struct Diagnostic {
  QString state;
  int32_t native = 0;
  QString text;
};

// "[FreeTDS][SQL Server]Login failed" -> "Login failed".
QString WithoutDriverPrefix(const QString& text);

// Appends every diagnostic record of the handle, driver prefixes removed.
void ReadDiagnostics(SQLSMALLINT handle_type, SQLHANDLE handle, QList<Diagnostic>* out);

// Class 01 is a warning: the server's informational messages (class 10 and below) and the
// driver's notes. Everything else is an error.
bool IsError(const Diagnostic& diagnostic);

// True when the server ended the connection before it answered the login, as SQL Server 7.0
// does when a client opens with PRELOGIN: FreeTDS then reports "Unexpected EOF from the server"
// (20017) or "Read from the server failed" (20004) and "Adaptive Server connection failed"
// (20002), with no message from the server (a refused login carries 18456) and no time-out.
bool EndedBeforeLoginReply(const QList<Diagnostic>& diagnostics);

// The server's messages carry their number; where only the driver spoke (number 0), its status
// decides the code. Several messages: the first number, every text, one a line.
DataAccessError ErrorFrom(const QList<Diagnostic>& diagnostics);

}  // namespace quorvel
