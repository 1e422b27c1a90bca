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

void ReadDiagnostics(SQLSMALLINT handle_type, SQLHANDLE handle, QList<Diagnostic>* out,
                     qsizetype* unread) {
  SQLINTEGER count = 0;
  if (!SQL_SUCCEEDED(SQLGetDiagFieldW(handle_type, handle, 0, SQL_DIAG_NUMBER, &count,
                                      SQL_IS_INTEGER, nullptr))) {
    count = 0;
  }
  const SQLINTEGER to_read = std::min<SQLINTEGER>(count, kMaxRecordsRead);
  for (SQLSMALLINT record = 1; record <= to_read; ++record) {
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
  if (unread) *unread += count - to_read;
}

bool IsError(const Diagnostic& diagnostic) { return !diagnostic.state.startsWith(u"01"); }

namespace {

// Appends the record unless one with the same text is there (it would say the same line again);
// past the limit it is only counted.
void Keep(const Diagnostic& record, QList<Diagnostic>* kept, qsizetype* left_out) {
  if (std::any_of(kept->begin(), kept->end(),
                  [&](const Diagnostic& d) { return d.text == record.text; })) {
    return;
  }
  if (kept->size() < kMaxMessagesShown) {
    kept->push_back(record);
  } else {
    ++*left_out;
  }
}

}  // namespace

bool EndsTheAnswer(const Diagnostic& d) {
  return d.state == u"HYT00" || d.state == u"HYT01" || d.state == u"HY008" ||
         d.state.startsWith(u"08") || d.state == u"HY010" || d.native == kFreeTdsReadFailed ||
         d.native == kFreeTdsWriteFailed || d.native == kFreeTdsUnexpectedEof ||
         d.native == kFreeTdsOutOfStep;
}

bool EndedBeforeLoginReply(const QList<Diagnostic>& diagnostics) {
  bool ended = false;
  for (const Diagnostic& d : diagnostics) {
    if (d.native > 0 && d.native < kFirstDriverNumber) return false;
    if (d.native == kFreeTdsTimedOut || d.state.startsWith(u"HYT")) return false;
    if (d.native == kFreeTdsReadFailed || d.native == kFreeTdsUnexpectedEof) ended = true;
  }
  return ended;
}

void FailureMessages::Add(const QList<Diagnostic>& records, qsizetype unread, bool failed) {
  if (failed || std::any_of(records.begin(), records.end(), IsError)) failing_ = true;
  for (const Diagnostic& d : records) {
    if (IsError(d)) {
      Keep(d, &errors_, &errors_left_out_);
    } else if (failing_) {
      Keep(d, &notes_, &notes_left_out_);
    }
  }
  // The driver ranks errors before warnings: what is left unread is errors only when the last
  // record read was one.
  if (!records.isEmpty() && IsError(records.back())) {
    unread_errors_ += unread;
  } else if (failing_) {
    unread_notes_ += unread;
  }
}

DataAccessError FailureMessages::Error() const {
  auto numbered = [](const QList<Diagnostic>& records) {
    QList<Diagnostic> out;
    for (const Diagnostic& d : records) {
      if (d.native != 0) out.push_back(d);
    }
    return out;
  };
  QList<Diagnostic> chosen = numbered(errors_);
  qsizetype left_out = errors_left_out_ + unread_errors_;
  if (chosen.isEmpty()) {
    chosen = numbered(notes_);
    for (const Diagnostic& d : errors_) chosen.push_back(d);
    if (chosen.isEmpty()) chosen = notes_;
    left_out += notes_left_out_ + unread_notes_;
  }
  if (chosen.isEmpty()) return MakeError(kErrUnspecified, QStringLiteral("Unspecified error"));
  int32_t number = chosen.front().native;
  if (number == 0) {
    number = chosen.front().state.startsWith(u"HYT") ? kErrTimeout : kErrUnspecified;
  }
  QStringList lines;
  for (const Diagnostic& d : chosen) {
    if (lines.contains(d.text)) continue;
    if (lines.size() < kMaxMessagesShown) {
      lines.push_back(d.text);
    } else {
      ++left_out;
    }
  }
  if (left_out > 0) {
    lines.push_back(
        QStringLiteral("\u2026 and %1 more %2")
            .arg(left_out)
            .arg(left_out == 1 ? QStringLiteral("message") : QStringLiteral("messages")));
  }
  return MakeError(number, lines.join(QStringLiteral("\r\n")));
}

DataAccessError ErrorFrom(const QList<Diagnostic>& diagnostics) {
  FailureMessages messages;
  messages.Add(diagnostics, 0, true);
  return messages.Error();
}

}  // namespace quorvel
