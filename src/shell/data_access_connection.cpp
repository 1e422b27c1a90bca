// The connection: open, execute and close over one ODBC connection handle.

#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "shell/connection_string.h"
#include "shell/data_access.h"
#include "shell/data_access_diagnostics.h"
#include "shell/data_access_fetch.h"
#include "shell/data_access_odbc.h"

namespace quorvel {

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
  // One open with the driver asking for `version`; what the driver said goes to *diagnostics.
  Status ConnectWith(TdsVersion version, int login_timeout, QList<Diagnostic>* diagnostics);
  void Disconnect();
};

namespace {

DataAccessError CommandTimeoutError(int seconds) {
  return MakeError(kErrInvalidArgument,
                   QStringLiteral("The command time-out of %1 seconds is out of range: it must "
                                  "be 0 (no limit) or more.")
                       .arg(seconds));
}

}  // namespace

Status Connection::Impl::Connect() {
  if (command_timeout < 0) return CommandTimeoutError(command_timeout);
  if (connection_timeout < 0) {
    return MakeError(kErrInvalidArgument,
                     QStringLiteral("The connection time-out of %1 seconds is out of range: it "
                                    "must be 0 (no limit) or more.")
                         .arg(connection_timeout));
  }
  // SQL Server 2000 is greeted with TDS 7.1; SQL Server 7.0 ends a connection that opens so
  // (it knows no PRELOGIN) and is reached with 7.0, once, in what is left of the time-out.
  const auto started = std::chrono::steady_clock::now();
  QList<Diagnostic> diagnostics;
  Status status = ConnectWith(TdsVersion::k71, connection_timeout, &diagnostics);
  if (status.ok() || !EndedBeforeLoginReply(diagnostics)) return status;
  int seconds_left = connection_timeout;
  if (connection_timeout > 0) {
    const auto spent =
        std::chrono::ceil<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    seconds_left = connection_timeout - static_cast<int>(spent.count());
    if (seconds_left <= 0) return status;
  }
  diagnostics.clear();
  return ConnectWith(TdsVersion::k70, seconds_left, &diagnostics);
}

Status Connection::Impl::ConnectWith(TdsVersion version, int login_timeout,
                                     QList<Diagnostic>* diagnostics) {
  Result<QString> odbc_string = MapToOdbcConnectionString(full_connection_string, version);
  if (!odbc_string) return odbc_string.error();

  environment = std::make_unique<Handle>(SQL_HANDLE_ENV, nullptr);
  if (!*environment) {
    return MakeError(kErrUnspecified, QStringLiteral("The ODBC environment cannot be created."));
  }
  SQLSetEnvAttr(environment->get(), SQL_ATTR_ODBC_VERSION,
                reinterpret_cast<SQLPOINTER>(static_cast<uintptr_t>(SQL_OV_ODBC3)), 0);
  connection = std::make_unique<Handle>(SQL_HANDLE_DBC, environment->get());
  if (!*connection) {
    ReadDiagnostics(SQL_HANDLE_ENV, environment->get(), diagnostics);
    return ErrorFrom(*diagnostics);
  }
  SQLHDBC dbc = connection->get();
  SQLSetConnectAttrW(dbc, SQL_ATTR_LOGIN_TIMEOUT,
                     reinterpret_cast<SQLPOINTER>(static_cast<uintptr_t>(login_timeout)), 0);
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
    ReadDiagnostics(SQL_HANDLE_DBC, dbc, diagnostics);
    Disconnect();
    return ErrorFrom(*diagnostics);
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
  // Refused as at the open: a negative time-out must not quietly mean no limit.
  if (impl_->command_timeout < 0) return CommandTimeoutError(impl_->command_timeout);
  Handle statement(SQL_HANDLE_STMT, impl_->connection->get());
  if (!statement) {
    QList<Diagnostic> diagnostics;
    ReadDiagnostics(SQL_HANDLE_DBC, impl_->connection->get(), &diagnostics);
    return ErrorFrom(diagnostics);
  }
  SQLHSTMT stmt = statement.get();
  SQLSetStmtAttrW(stmt, SQL_ATTR_QUERY_TIMEOUT,
                  reinterpret_cast<SQLPOINTER>(static_cast<uintptr_t>(impl_->command_timeout)), 0);

  return ExecuteAndFetch(stmt, text, records_affected);
}

void Connection::Close() { impl_->Disconnect(); }

}  // namespace quorvel
