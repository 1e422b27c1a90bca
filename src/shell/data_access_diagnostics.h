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

// FreeTDS numbers its own errors from 20000; below that a number is the server's message.
constexpr int32_t kFirstDriverNumber = 20000;
constexpr int32_t kFreeTdsConnectionFailed = 20002;  // TDSECONN "Adaptive Server connection failed"
constexpr int32_t kFreeTdsTimedOut = 20003;          // TDSETIME
constexpr int32_t kFreeTdsReadFailed = 20004;        // TDSEREAD "Read from the server failed"
constexpr int32_t kFreeTdsWriteFailed = 20006;       // TDSEWRIT
constexpr int32_t kFreeTdsUnavailable =
    20009;  // "Unable to connect: Adaptive Server is unavailable"
constexpr int32_t kFreeTdsUnknownHost = 20013;    // "Unknown host machine name."
constexpr int32_t kFreeTdsUnexpectedEof = 20017;  // TDSESEOF "Unexpected EOF from the server"
constexpr int32_t kFreeTdsOutOfStep = 20020;      // TDSESYNC "Bad token from the server"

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

// The most messages a description lists; the rest are counted in one more line.
constexpr int kMaxMessagesShown = 20;
// The most records read from one call's diagnostics: the driver manager walks its list to each
// record asked for, so reading every one of a flood would cost the square of its size. Enough
// for the same message many times over to be seen as one.
constexpr int kMaxRecordsRead = 1000;

// Appends the handle's diagnostic records, driver prefixes removed, up to kMaxRecordsRead of
// them; *unread, when given, grows by the number of records left unread.
void ReadDiagnostics(SQLSMALLINT handle_type, SQLHANDLE handle, QList<Diagnostic>* out,
                     qsizetype* unread = nullptr);

// Class 01 is a warning: the server's informational messages (class 10 and below) and the
// driver's notes. Everything else is an error.
bool IsError(const Diagnostic& diagnostic);

// True for a record after which nothing more of the answer can be read: a time-out, a cancel, a
// lost link (also where FreeTDS reports it only as a warning), a stream out of step, a call out
// of sequence.
bool EndsTheAnswer(const Diagnostic& diagnostic);

// True when the server ended the connection before it answered the login, as SQL Server 7.0
// does when a client opens with PRELOGIN: FreeTDS then reports "Unexpected EOF from the server"
// (20017) or "Read from the server failed" (20004) and "Adaptive Server connection failed"
// (20002), with no message from the server (a refused login carries 18456) and no time-out.
bool EndedBeforeLoginReply(const QList<Diagnostic>& diagnostics);

// What explains a failed call or answer, kept within bounds however much was said: the errors,
// and the warnings from the first failed call on (FreeTDS reports some failures, an unknown host
// or a connection lost mid-answer among them, only as a warning). Identical records are kept
// once; past kMaxMessagesShown of each kind they are only counted.
class FailureMessages {
 public:
  // The records of one call, and how many of them were left unread; `failed` when the call
  // itself failed.
  void Add(const QList<Diagnostic>& records, qsizetype unread, bool failed);
  // The server's error messages carry their number: the first one's, and their texts. Where
  // only the driver failed, its own numbered notes come first, then its errors; where nothing
  // carries a number, its status decides the code. One text a line, each line once, at most
  // kMaxMessagesShown of them, then "… and N more messages".
  DataAccessError Error() const;

 private:
  QList<Diagnostic> errors_;
  QList<Diagnostic> notes_;
  qsizetype errors_left_out_ = 0;
  qsizetype notes_left_out_ = 0;
  qsizetype unread_errors_ = 0;
  qsizetype unread_notes_ = 0;
  bool failing_ = false;
};

// The error of one failed call from all it said.
DataAccessError ErrorFrom(const QList<Diagnostic>& diagnostics);

}  // namespace quorvel
