#include "shell/data_access.h"

#include <sql.h>
#include <sqlext.h>

#include <QByteArray>
#include <QDate>
#include <QDateTime>
#include <QTime>
#include <QTimeZone>
#include <algorithm>
#include <cstring>
#include <limits>

#include "shell/connection_string.h"

namespace quorvel {

static_assert(sizeof(SQLWCHAR) == sizeof(char16_t), "unixODBC's SQLWCHAR must be UTF-16");

namespace {

// ADO's own status codes, so that errors raised by this layer look as the component's do.
constexpr int32_t kErrInvalidArgument = 3001;
constexpr int32_t kErrNoCurrentRecord = 3021;
constexpr int32_t kErrItemNotFound = 3265;
constexpr int32_t kErrObjectClosed = 3704;
constexpr int32_t kErrObjectOpen = 3705;
// OLE DB's codes for failures that carry no number of the driver or the server.
constexpr int32_t kErrTimeout = -2147217871;      // 0x80040E31 DB_E_ABORTLIMITREACHED
constexpr int32_t kErrUnspecified = -2147467259;  // 0x80004005 E_FAIL

constexpr int kMaxErrorsInARow = 100;

const SQLWCHAR* Wide(const QString& text) {
  return reinterpret_cast<const SQLWCHAR*>(text.utf16());
}

QString FromWide(const SQLWCHAR* text, qsizetype length) {
  return QString::fromUtf16(reinterpret_cast<const char16_t*>(text), length);
}

DataAccessError MakeError(int32_t number, const QString& description) {
  return DataAccessError{number, description};
}

// One diagnostic record as the driver manager hands it over.
struct Diagnostic {
  QString state;
  int32_t native = 0;
  QString text;
};

// "[FreeTDS][SQL Server]Login failed" -> "Login failed". The driver (or the driver manager) puts
// exactly two bracketed names in front; a server text of its own that begins with a bracket
// keeps it.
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

// Class 01 is a warning: the server's informational messages (class 10 and below) and the
// driver's notes. Everything else is an error.
bool IsError(const Diagnostic& diagnostic) { return !diagnostic.state.startsWith(u"01"); }

// The server's messages carry their number; where only the driver spoke (number 0), its status
// decides the code. Several messages: the first number, every text, one a line.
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

// Owns one ODBC handle.
class Handle {
 public:
  Handle(SQLSMALLINT type, SQLHANDLE parent) : type_(type) {
    if (!SQL_SUCCEEDED(SQLAllocHandle(type, parent, &handle_))) handle_ = SQL_NULL_HANDLE;
  }
  ~Handle() { Free(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  void Free() {
    if (handle_ != SQL_NULL_HANDLE) SQLFreeHandle(type_, handle_);
    handle_ = SQL_NULL_HANDLE;
  }
  SQLHANDLE get() const { return handle_; }
  SQLSMALLINT type() const { return type_; }
  explicit operator bool() const { return handle_ != SQL_NULL_HANDLE; }

 private:
  SQLSMALLINT type_;
  SQLHANDLE handle_ = SQL_NULL_HANDLE;
};

// How a column's values are fetched and what they become.
enum class FetchAs { kText, kInteger, kDouble, kDateTime, kBinary };

FetchAs FetchKind(SQLSMALLINT sql_type) {
  switch (sql_type) {
    case SQL_TINYINT:
    case SQL_SMALLINT:
    case SQL_INTEGER:
    case SQL_BIGINT:
    case SQL_BIT:
      return FetchAs::kInteger;
    case SQL_REAL:
    case SQL_FLOAT:
    case SQL_DOUBLE:
      return FetchAs::kDouble;
    case SQL_TYPE_TIMESTAMP:
    case SQL_DATETIME:
    case SQL_TYPE_DATE:
      return FetchAs::kDateTime;
    case SQL_BINARY:
    case SQL_VARBINARY:
    case SQL_LONGVARBINARY:
      return FetchAs::kBinary;
    default:  // character data, and exact numerics kept as the server wrote them
      return FetchAs::kText;
  }
}

// Collects everything one execute's answer says: its diagnostics, the first result with
// columns and the last count.
class Answer {
 public:
  explicit Answer(SQLHSTMT statement) : statement_(statement) {}

  // Takes note of what one call returned; false when the answer cannot be read any further.
  bool Note(SQLRETURN ret) {
    if (ret == SQL_SUCCESS_WITH_INFO || ret == SQL_ERROR) {
      const qsizetype before = diagnostics_.size();
      ReadDiagnostics(SQL_HANDLE_STMT, statement_, &diagnostics_);
      for (qsizetype i = before; i < diagnostics_.size(); ++i) {
        const Diagnostic& d = diagnostics_[i];
        if (IsError(d)) failed_ = true;
        // Time-out, a lost link or a call out of sequence end the answer.
        if (d.state == u"HYT00" || d.state == u"HYT01" || d.state.startsWith(u"08") ||
            d.state == u"HY010") {
          broken_ = true;
        }
      }
    }
    if (ret == SQL_ERROR) failed_ = true;
    if (ret == SQL_INVALID_HANDLE) {
      failed_ = broken_ = true;
      diagnostics_.push_back(Diagnostic{QStringLiteral("HY000"), 0,
                                        QStringLiteral("The statement handle is not valid.")});
    }
    return !broken_;
  }

  // Reads the current result: the rows of the first one that has columns, else the count.
  bool ReadResult() {
    SQLSMALLINT columns = 0;
    if (!Note(SQLNumResultCols(statement_, &columns))) return false;
    if (columns > 0) {
      // Later row results are read and dropped by SQLMoreResults.
      if (!recordset_) return ReadRows(columns);
      return true;
    }
    SQLLEN count = -1;
    if (!Note(SQLRowCount(statement_, &count))) return false;
    if (count >= 0) {
      last_count_ =
          static_cast<int32_t>(std::min<SQLLEN>(count, std::numeric_limits<int32_t>::max()));
    }
    return true;
  }

  bool failed() const { return failed_; }
  int32_t last_count() const { return last_count_; }
  DataAccessError Error() const { return ErrorFrom(diagnostics_); }
  std::unique_ptr<Recordset> TakeRecordset() {
    if (!recordset_)
      return std::make_unique<Recordset>(QStringList(), std::vector<std::vector<QVariant>>());
    return std::move(recordset_);
  }

 private:
  bool ReadRows(SQLSMALLINT columns) {
    QStringList names;
    std::vector<FetchAs> kinds;
    for (SQLSMALLINT c = 1; c <= columns; ++c) {
      SQLWCHAR name[256] = {};
      SQLSMALLINT name_length = 0, type = 0, digits = 0, nullable = 0;
      SQLULEN size = 0;
      if (!Note(SQLDescribeColW(statement_, c, name, 256, &name_length, &type, &size, &digits,
                                &nullable))) {
        return false;
      }
      names.push_back(FromWide(name, std::clamp<qsizetype>(name_length, 0, 255)));
      kinds.push_back(FetchKind(type));
    }
    std::vector<std::vector<QVariant>> rows;
    for (;;) {
      const SQLRETURN ret = SQLFetch(statement_);
      if (ret == SQL_NO_DATA) break;
      if (!Note(ret) || ret == SQL_ERROR) break;
      std::vector<QVariant> row;
      row.reserve(kinds.size());
      for (SQLSMALLINT c = 1; c <= columns; ++c) {
        QVariant value;
        if (!ReadField(c, kinds[c - 1], &value)) return false;
        row.push_back(std::move(value));
      }
      rows.push_back(std::move(row));
    }
    recordset_ = std::make_unique<Recordset>(std::move(names), std::move(rows));
    return !broken_;
  }

  bool ReadField(SQLSMALLINT column, FetchAs kind, QVariant* value) {
    SQLLEN indicator = 0;
    switch (kind) {
      case FetchAs::kInteger: {
        SQLBIGINT number = 0;
        if (!Get(column, SQL_C_SBIGINT, &number, sizeof number, &indicator)) return false;
        if (indicator != SQL_NULL_DATA) *value = QVariant::fromValue<qint64>(number);
        return true;
      }
      case FetchAs::kDouble: {
        double number = 0;
        if (!Get(column, SQL_C_DOUBLE, &number, sizeof number, &indicator)) return false;
        if (indicator != SQL_NULL_DATA) *value = number;
        return true;
      }
      case FetchAs::kDateTime: {
        SQL_TIMESTAMP_STRUCT ts = {};
        if (!Get(column, SQL_C_TYPE_TIMESTAMP, &ts, sizeof ts, &indicator)) return false;
        if (indicator != SQL_NULL_DATA) {
          *value = QDateTime(
              QDate(ts.year, ts.month, ts.day),
              QTime(ts.hour, ts.minute, ts.second, static_cast<int>(ts.fraction / 1000000)),
              Qt::UTC);
        }
        return true;
      }
      case FetchAs::kBinary:
        return ReadLong(column, SQL_C_BINARY, value);
      case FetchAs::kText:
        return ReadLong(column, SQL_C_WCHAR, value);
    }
    return true;
  }

  // Text and binary values in pieces, however long they are.
  bool ReadLong(SQLSMALLINT column, SQLSMALLINT c_type, QVariant* value) {
    const bool text = c_type == SQL_C_WCHAR;
    const SQLLEN terminator = text ? sizeof(SQLWCHAR) : 0;
    auto to_value = [text](const char* data, qsizetype size) {
      return text ? QVariant(QString::fromUtf16(reinterpret_cast<const char16_t*>(data), size / 2))
                  : QVariant(QByteArray(data, size));
    };
    QByteArray pieces;
    alignas(SQLWCHAR) char buffer[2048];
    for (;;) {
      SQLLEN indicator = 0;
      const SQLRETURN ret =
          SQLGetData(statement_, column, c_type, buffer, sizeof buffer, &indicator);
      if (ret == SQL_NO_DATA) break;
      if (!Note(ret) || ret == SQL_ERROR) return false;
      if (indicator == SQL_NULL_DATA) return true;  // stays null
      const SQLLEN room = static_cast<SQLLEN>(sizeof buffer) - terminator;
      if (indicator == SQL_NO_TOTAL || indicator > room) {
        // A piece that filled the buffer; the rest follows in the next call.
        pieces.append(buffer, room - (text ? room % 2 : 0));
        continue;
      }
      if (pieces.isEmpty()) {  // the usual case: the whole value in one piece
        *value = to_value(buffer, indicator);
        return true;
      }
      pieces.append(buffer, indicator);
      break;
    }
    *value = to_value(pieces.constData(), pieces.size());
    return true;
  }

  bool Get(SQLSMALLINT column, SQLSMALLINT c_type, void* target, SQLLEN size, SQLLEN* indicator) {
    const SQLRETURN ret = SQLGetData(statement_, column, c_type, target, size, indicator);
    return Note(ret) && ret != SQL_ERROR;
  }

  SQLHSTMT statement_;
  QList<Diagnostic> diagnostics_;
  std::unique_ptr<Recordset> recordset_;
  int32_t last_count_ = -1;
  bool failed_ = false;
  bool broken_ = false;
};

// The literal of "column LIKE 'literal'": the quote doubled inside.
struct FilterCriterion {
  QString column;
  QString literal;
};

Result<FilterCriterion> ParseFilter(const QString& text) {
  const DataAccessError malformed = MakeError(
      kErrInvalidArgument,
      QStringLiteral("The filter \"%1\" is not of the form column LIKE 'value'.").arg(text));
  qsizetype i = 0;
  const qsizetype n = text.size();
  auto skip_spaces = [&] {
    while (i < n && text[i].isSpace()) ++i;
  };
  skip_spaces();
  FilterCriterion criterion;
  if (i < n && text[i] == u'[') {
    ++i;
    for (;; ++i) {
      if (i >= n) return malformed;
      if (text[i] == u']') {
        if (i + 1 < n && text[i + 1] == u']') {
          criterion.column += u']';
          ++i;
          continue;
        }
        ++i;
        break;
      }
      criterion.column += text[i];
    }
  } else {
    const qsizetype start = i;
    while (i < n && !text[i].isSpace()) ++i;
    criterion.column = text.mid(start, i - start);
  }
  const qsizetype before_keyword = i;
  skip_spaces();
  if (criterion.column.isEmpty() || i == before_keyword ||
      text.mid(i, 4).compare(u"LIKE", Qt::CaseInsensitive) != 0) {
    return malformed;
  }
  i += 4;
  const qsizetype after_keyword = i;
  skip_spaces();
  if (i == after_keyword || i >= n || text[i] != u'\'') return malformed;
  ++i;
  for (;; ++i) {
    if (i >= n) return malformed;
    if (text[i] == u'\'') {
      if (i + 1 < n && text[i + 1] == u'\'') {
        criterion.literal += u'\'';
        ++i;
        continue;
      }
      ++i;
      break;
    }
    criterion.literal += text[i];
  }
  skip_spaces();
  if (i != n) return malformed;
  return criterion;
}

qsizetype ColumnIndex(const QStringList& names, const QString& name) {
  for (qsizetype i = 0; i < names.size(); ++i) {
    if (names[i].compare(name, Qt::CaseInsensitive) == 0) return i;
  }
  return -1;
}

DataAccessError ClosedError() {
  return MakeError(kErrObjectClosed,
                   QStringLiteral("Operation is not allowed when the object is closed."));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Recordset

Recordset::Recordset(QStringList column_names, std::vector<std::vector<QVariant>> rows)
    : column_names_(std::move(column_names)), rows_(std::move(rows)) {}

int Recordset::VisibleCount() const {
  return static_cast<int>(filtered_ ? visible_.size() : rows_.size());
}

size_t Recordset::CurrentRow() const {
  const auto position = static_cast<size_t>(position_);
  return filtered_ ? static_cast<size_t>(visible_[position]) : position;
}

bool Recordset::Eof() const { return !open_ || position_ >= VisibleCount(); }

void Recordset::MoveNext() {
  if (!Eof()) ++position_;
}

void Recordset::MoveFirst() { position_ = 0; }

int Recordset::RecordCount() const { return open_ ? VisibleCount() : 0; }

int Recordset::ColumnCount() const { return static_cast<int>(column_names_.size()); }

QString Recordset::ColumnName(int index) const {
  return index >= 0 && index < column_names_.size() ? column_names_[index] : QString();
}

Result<QVariant> Recordset::Field(int index) const {
  if (!open_) return ClosedError();
  if (index < 0 || index >= column_names_.size()) {
    return MakeError(kErrItemNotFound,
                     QStringLiteral("Item cannot be found in the collection corresponding to the "
                                    "requested name or ordinal."));
  }
  if (Eof()) {
    return MakeError(kErrNoCurrentRecord,
                     QStringLiteral("Either BOF or EOF is True, or the current record has been "
                                    "deleted. Requested operation requires a current record."));
  }
  return rows_[CurrentRow()][static_cast<size_t>(index)];
}

Result<QVariant> Recordset::Field(const QString& column_name) const {
  return Field(static_cast<int>(ColumnIndex(column_names_, column_name)));
}

Status Recordset::SetFilter(const QString& criterion) {
  if (!open_) return ClosedError();
  if (criterion.trimmed().isEmpty()) {
    filtered_ = false;
    visible_.clear();
    position_ = 0;
    return Status::Ok();
  }
  Result<FilterCriterion> parsed = ParseFilter(criterion);
  if (!parsed) return parsed.error();
  const qsizetype column = ColumnIndex(column_names_, parsed->column);
  if (column < 0) {
    return MakeError(kErrItemNotFound,
                     QStringLiteral("Item cannot be found in the collection corresponding to the "
                                    "requested name or ordinal."));
  }
  // The literal is no pattern: it must equal the whole value, letter case aside.
  std::vector<int> visible;
  for (size_t i = 0; i < rows_.size(); ++i) {
    const QVariant& value = rows_[i][static_cast<size_t>(column)];
    if (value.isNull()) continue;
    if (value.toString().compare(parsed->literal, Qt::CaseInsensitive) == 0) {
      visible.push_back(static_cast<int>(i));
    }
  }
  filtered_ = true;
  visible_ = std::move(visible);
  position_ = 0;
  return Status::Ok();
}

void Recordset::Close() {
  open_ = false;
  rows_.clear();
  filtered_ = false;
  visible_.clear();
  position_ = 0;
}

bool Recordset::IsOpen() const { return open_; }

// ---------------------------------------------------------------------------------------------
// Connection

struct Connection::Impl {
  int command_timeout = 30;
  int connection_timeout = 15;
  // What ConnectionString() shows; without the password once an open has been tried.
  QString connection_string;
  // The string as set, password included, for the open (and a retry after a failed one).
  QString full_connection_string;
  CursorLocation cursor_location = CursorLocation::kServer;
  std::unique_ptr<Handle> environment;
  std::unique_ptr<Handle> connection;
  bool open = false;

  Status Connect();
  void Disconnect();
};

Status Connection::Impl::Connect() {
  if (command_timeout < 0) {
    return MakeError(kErrInvalidArgument,
                     QStringLiteral("The command time-out of %1 seconds is out of range: it must "
                                    "be 0 (no limit) or more.")
                         .arg(command_timeout));
  }
  if (connection_timeout < 0) {
    return MakeError(kErrInvalidArgument,
                     QStringLiteral("The connection time-out of %1 seconds is out of range: it "
                                    "must be 0 (no limit) or more.")
                         .arg(connection_timeout));
  }
  Result<QString> odbc_string = MapToOdbcConnectionString(full_connection_string);
  if (!odbc_string) return odbc_string.error();

  environment = std::make_unique<Handle>(SQL_HANDLE_ENV, nullptr);
  if (!*environment) {
    return MakeError(kErrUnspecified, QStringLiteral("The ODBC environment cannot be created."));
  }
  SQLSetEnvAttr(environment->get(), SQL_ATTR_ODBC_VERSION,
                reinterpret_cast<SQLPOINTER>(static_cast<uintptr_t>(SQL_OV_ODBC3)), 0);
  connection = std::make_unique<Handle>(SQL_HANDLE_DBC, environment->get());
  if (!*connection) {
    QList<Diagnostic> diagnostics;
    ReadDiagnostics(SQL_HANDLE_ENV, environment->get(), &diagnostics);
    return ErrorFrom(diagnostics);
  }
  SQLHDBC dbc = connection->get();
  SQLSetConnectAttrW(dbc, SQL_ATTR_LOGIN_TIMEOUT,
                     reinterpret_cast<SQLPOINTER>(static_cast<uintptr_t>(connection_timeout)), 0);
  // The server refuses sp_addlogin, BACKUP and RESTORE inside a user transaction.
  SQLSetConnectAttrW(dbc, SQL_ATTR_AUTOCOMMIT,
                     reinterpret_cast<SQLPOINTER>(static_cast<uintptr_t>(SQL_AUTOCOMMIT_ON)), 0);

  std::u16string wide(reinterpret_cast<const char16_t*>(odbc_string->utf16()),
                      static_cast<size_t>(odbc_string->size()));
  odbc_string->fill(u'\0');
  const SQLRETURN ret = SQLDriverConnectW(dbc, nullptr, reinterpret_cast<SQLWCHAR*>(wide.data()),
                                          static_cast<SQLSMALLINT>(wide.size()), nullptr, 0,
                                          nullptr, SQL_DRIVER_NOPROMPT);
  // The copy held the password: wipe it before the buffer goes back to the heap.
  std::fill(wide.begin(), wide.end(), u'\0');
  if (!SQL_SUCCEEDED(ret)) {
    QList<Diagnostic> diagnostics;
    ReadDiagnostics(SQL_HANDLE_DBC, dbc, &diagnostics);
    Disconnect();
    return ErrorFrom(diagnostics);
  }
  open = true;
  return Status::Ok();
}

void Connection::Impl::Disconnect() {
  if (open && connection) SQLDisconnect(connection->get());
  open = false;
  connection.reset();
  environment.reset();
}

Connection::Connection() : impl_(std::make_unique<Impl>()) {}

Connection::~Connection() { Close(); }

void Connection::SetCommandTimeout(int seconds) { impl_->command_timeout = seconds; }
int Connection::CommandTimeout() const { return impl_->command_timeout; }
void Connection::SetConnectionTimeout(int seconds) { impl_->connection_timeout = seconds; }
int Connection::ConnectionTimeout() const { return impl_->connection_timeout; }
void Connection::SetConnectionString(const QString& connection_string) {
  impl_->connection_string = connection_string;
  impl_->full_connection_string = connection_string;
}
QString Connection::ConnectionString() const { return impl_->connection_string; }
void Connection::SetCursorLocation(CursorLocation location) { impl_->cursor_location = location; }
CursorLocation Connection::GetCursorLocation() const { return impl_->cursor_location; }

Status Connection::Open() {
  if (impl_->open) {
    return MakeError(kErrObjectOpen,
                     QStringLiteral("Operation is not allowed when the object is open."));
  }
  Status status = impl_->Connect();
  // The password is not shown once an open has been tried, whatever its outcome, and kept
  // nowhere in the object once it is open.
  impl_->connection_string = WithoutPassword(impl_->full_connection_string);
  if (status.ok()) impl_->full_connection_string = impl_->connection_string;
  return status;
}

bool Connection::IsOpen() const { return impl_->open; }

Result<std::unique_ptr<Recordset>> Connection::Execute(const QString& text,
                                                       int32_t* records_affected) {
  if (!impl_->open) return ClosedError();
  Handle statement(SQL_HANDLE_STMT, impl_->connection->get());
  if (!statement) {
    QList<Diagnostic> diagnostics;
    ReadDiagnostics(SQL_HANDLE_DBC, impl_->connection->get(), &diagnostics);
    return ErrorFrom(diagnostics);
  }
  SQLHSTMT stmt = statement.get();
  SQLSetStmtAttrW(
      stmt, SQL_ATTR_QUERY_TIMEOUT,
      reinterpret_cast<SQLPOINTER>(static_cast<uintptr_t>(std::max(0, impl_->command_timeout))), 0);

  Answer answer(stmt);
  // An embedded NUL must not end the text early: the length goes along.
  SQLRETURN ret =
      SQLExecDirectW(stmt, const_cast<SQLWCHAR*>(Wide(text)), static_cast<SQLINTEGER>(text.size()));
  // Read every result to the end: a server abandons a BACKUP whose client stops reading, and
  // a statement's error may follow its informational messages.
  int errors_in_a_row = 0;
  for (;;) {
    if (ret == SQL_NO_DATA) break;
    if (!answer.Note(ret)) break;
    if (SQL_SUCCEEDED(ret) && !answer.ReadResult()) break;
    // A driver that keeps failing at the same place would never reach the end.
    errors_in_a_row = ret == SQL_ERROR ? errors_in_a_row + 1 : 0;
    if (errors_in_a_row > kMaxErrorsInARow) break;
    ret = SQLMoreResults(stmt);
  }
  if (answer.failed()) return answer.Error();
  if (records_affected) *records_affected = answer.last_count();
  return answer.TakeRecordset();
}

void Connection::Close() { impl_->Disconnect(); }

}  // namespace quorvel
