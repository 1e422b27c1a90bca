#include "shell/data_access_diagnostics.h"

#include <QStringList>
#include <algorithm>
#include <vector>

#include "shell/data_access_odbc.h"

namespace quorvel {

DataAccessError ClosedError() {
  return MakeError(kErrObjectClosed,
                   QStringLiteral("Operation is not allowed when the object is closed."));
}

DataAccessError TimeoutError() { return MakeError(kErrTimeout, QStringLiteral("Timeout expired")); }

// The driver (or the driver manager) puts exactly two bracketed names in front; a server text
// of its own that begins with a bracket keeps it.
QString WithoutDriverPrefix(const QString& text) {
  qsizetype start = 0;
  for (int group = 0; group < 2; ++group) {
    if (start >= text.size() || text[start] != u'[') break;
    const qsizetype close = text.indexOf(u']', start);
    if (close < 0) break;
    start = close + 1;
  }
  return text.mid(start);
}

void ReadDiagnostics(SQLSMALLINT handle_type, SQLHANDLE handle, QList<Diagnostic>* out) {
  for (SQLSMALLINT record = 1;; ++record) {
    SQLWCHAR state[6] = {};
    SQLINTEGER native = 0;
    std::vector<SQLWCHAR> text(512);
    SQLSMALLINT length = 0;
    SQLRETURN ret = SQLGetDiagRecW(handle_type, handle, record, state, &native, text.data(),
                                   static_cast<SQLSMALLINT>(text.size()), &length);
    if (ret == SQL_SUCCESS_WITH_INFO && length >= static_cast<SQLSMALLINT>(text.size())) {
      text.resize(static_cast<size_t>(length) + 1);
      ret = SQLGetDiagRecW(handle_type, handle, record, state, &native, text.data(),
                           static_cast<SQLSMALLINT>(text.size()), &length);
    }
    if (!SQL_SUCCEEDED(ret)) break;
    const qsizetype text_length = std::clamp<qsizetype>(length, 0, text.size() - 1);
    out->push_back(Diagnostic{FromWide(state, 5), native,
                              WithoutDriverPrefix(FromWide(text.data(), text_length))});
  }
}

bool IsError(const Diagnostic& diagnostic) { return !diagnostic.state.startsWith(u"01"); }

bool EndedBeforeLoginReply(const QList<Diagnostic>& diagnostics) {
  // FreeTDS numbers its own errors from 20000; below that a number is the server's message.
  constexpr int32_t kFirstDriverNumber = 20000;
  constexpr int32_t kReadFailed = 20004;     // TDSEREAD
  constexpr int32_t kUnexpectedEof = 20017;  // TDSESEOF
  constexpr int32_t kTimedOut = 20003;       // TDSETIME
  bool ended = false;
  for (const Diagnostic& d : diagnostics) {
    if (d.native > 0 && d.native < kFirstDriverNumber) return false;
    if (d.native == kTimedOut || d.state.startsWith(u"HYT")) return false;
    if (d.native == kReadFailed || d.native == kUnexpectedEof) ended = true;
  }
  return ended;
}

DataAccessError ErrorFrom(const QList<Diagnostic>& diagnostics) {
  QList<Diagnostic> errors;
  for (const Diagnostic& d : diagnostics) {
    if (IsError(d)) errors.push_back(d);
  }
  // FreeTDS reports some failures, a connection lost mid-answer among them, only as a warning.
  if (errors.isEmpty()) errors = diagnostics;
  QList<Diagnostic> numbered;
  for (const Diagnostic& d : errors) {
    if (d.native != 0) numbered.push_back(d);
  }
  const QList<Diagnostic>& chosen = numbered.isEmpty() ? errors : numbered;
  if (chosen.isEmpty()) return MakeError(kErrUnspecified, QStringLiteral("Unspecified error"));
  QStringList texts;
  for (const Diagnostic& d : chosen) texts.push_back(d.text);
  int32_t number = chosen.front().native;
  if (number == 0) {
    number = chosen.front().state.startsWith(u"HYT") ? kErrTimeout : kErrUnspecified;
  }
  return MakeError(number, texts.join(QStringLiteral("\r\n")));
}

}  // namespace quorvel
