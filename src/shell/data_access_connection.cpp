// The connection: open, execute and close over one ODBC connection handle. The driver calls run
// on the connection's own thread; the thread that asked waits through the waiter, cancels a
// statement at its deadline and, when the driver does not return, gives the connection up.

#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "shell/connection_string.h"
#include "shell/data_access.h"
#include "shell/data_access_diagnostics.h"
#include "shell/data_access_fetch.h"
#include "shell/data_access_odbc.h"
#include "shell/data_access_thread.h"
#include "shell/open_failure.h"

namespace quorvel {
namespace {

using Clock = std::chrono::steady_clock;

// How long a driver has, after the deadline and the cancel, to return before the connection is
// given up. A server answers a cancel at once; a driver that is still reading by then will not
// stop.
constexpr std::chrono::seconds kCancelGrace{3};

// `which` is "command" or "connection".
DataAccessError TimeoutRangeError(const char* which, int seconds) {
  return MakeError(kErrInvalidArgument,
                   QStringLiteral("The %1 time-out of %2 seconds is out of range: it must be 0 "
                                  "(no limit) or more.")
                       .arg(QLatin1String(which))
                       .arg(seconds));
}

// The driver's handles of one connection, shared by the Connection and the call running on its
// thread, so that a call that is given up keeps what it uses until it returns. Connect and
// Execute run on the connection's thread, one at a time; Cancel comes from the waiting thread.
class Link {
 public:
  Link() = default;
  ~Link() {
    if (connected_) SQLDisconnect(connection_->get());
  }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Opens with the OLE DB connection string, within `timeout_seconds` (0: no limit) as a whole.
  // SQL Server 2000 is greeted with TDS 7.1; SQL Server 7.0 ends a connection that opens so (it
  // knows no PRELOGIN) and is reached with 7.0, once, in the whole seconds that are left.
  Status Connect(const QString& connection_string, int timeout_seconds) {
    const auto started = Clock::now();
    QList<Diagnostic> diagnostics;
    Status status = ConnectWith(connection_string, TdsVersion::k71, timeout_seconds, &diagnostics);
    // With no driver registered by the name, the driver's library where its package puts it.
    if (!status.ok() && DriverNotLoaded(status.error()) &&
        std::filesystem::exists(FreeTdsDriverLibrary().toStdString())) {
      driver_library_ = FreeTdsDriverLibrary();
      diagnostics.clear();
      status = ConnectWith(connection_string, TdsVersion::k71, timeout_seconds, &diagnostics);
    }
    if (status.ok() || !EndedBeforeLoginReply(diagnostics)) return status;
    int seconds_left = timeout_seconds;
    if (timeout_seconds > 0) {
      const auto spent = std::chrono::ceil<std::chrono::seconds>(Clock::now() - started);
      seconds_left = timeout_seconds - static_cast<int>(spent.count());
      if (seconds_left <= 0) return status;
    }
    diagnostics.clear();
    return ConnectWith(connection_string, TdsVersion::k70, seconds_left, &diagnostics);
  }

  struct Answer {
    Result<std::unique_ptr<Recordset>> result;
    int32_t records_affected = -1;
  };

  Answer Execute(const QString& text) {
    Handle statement(SQL_HANDLE_STMT, connection_->get());
    if (!statement) {
      QList<Diagnostic> diagnostics;
      ReadDiagnostics(SQL_HANDLE_DBC, connection_->get(), &diagnostics);
      return Answer{ErrorFrom(diagnostics)};
    }
    SetRunning(statement.get());
    int32_t records_affected = -1;
    Result<std::unique_ptr<Recordset>> result =
        ExecuteAndFetch(statement.get(), text, &records_affected);
    // A cancel that came between two reads of the answer makes the driver drop the rest of it
    // and answer the next read with "no more results": what was read looks whole but is not.
    // (An answer that was whole just before the cancel cannot be told apart: a time-out too.)
    if (SetRunning(SQL_NULL_HSTMT)) return Answer{TimeoutError()};
    return Answer{std::move(result), records_affected};
  }

  // Asks the driver to stop the statement that is running, if any.
  void Cancel() {
    std::lock_guard<std::mutex> lock(running_mutex_);
    if (running_ == SQL_NULL_HSTMT) return;
    SQLCancel(running_);
    cancelled_ = true;
  }

 private:
  // One open with the driver asking for `version`; what the driver said goes to *diagnostics.
  Status ConnectWith(const QString& connection_string, TdsVersion version, int login_timeout,
                     QList<Diagnostic>* diagnostics) {
    Result<QString> odbc_string =
        MapToOdbcConnectionString(connection_string, version, driver_library_);
    if (!odbc_string) return odbc_string.error();
    connection_.reset();
    environment_ = std::make_unique<Handle>(SQL_HANDLE_ENV, nullptr);
    if (!*environment_) {
      return MakeError(kErrUnspecified, QStringLiteral("The ODBC environment cannot be created."));
    }
    SQLSetEnvAttr(environment_->get(), SQL_ATTR_ODBC_VERSION,
                  reinterpret_cast<SQLPOINTER>(static_cast<uintptr_t>(SQL_OV_ODBC3)), 0);
    connection_ = std::make_unique<Handle>(SQL_HANDLE_DBC, environment_->get());
    if (!*connection_) {
      ReadDiagnostics(SQL_HANDLE_ENV, environment_->get(), diagnostics);
      return ErrorFrom(*diagnostics);
    }
    SQLHDBC dbc = connection_->get();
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
      return ErrorFrom(*diagnostics);
    }
    connected_ = true;
    return Status::Ok();
  }

  // True when the statement that ran until now was cancelled.
  bool SetRunning(SQLHSTMT statement) {
    std::lock_guard<std::mutex> lock(running_mutex_);
    running_ = statement;
    return std::exchange(cancelled_, false);
  }

  // The connection handle goes before its environment.
  std::unique_ptr<Handle> environment_;
  std::unique_ptr<Handle> connection_;
  // Empty: the driver by its registered name.
  QString driver_library_;
  bool connected_ = false;
  std::mutex running_mutex_;
  SQLHSTMT running_ = SQL_NULL_HSTMT;
  bool cancelled_ = false;
};

// A copy that shares no storage with the caller's: a call may end on its thread after the caller
// has let go of its own text, and Qt counts shared storage inside its library, which
// ThreadSanitizer does not see, so a shared copy freed there would read as a race.
QString Unshared(const QString& text) { return QString(text.constData(), text.size()); }

// What a call on the connection's thread hands back.
template <typename T>
struct Pending {
  Completion done;
  std::optional<T> value;  // set before done is finished
};

enum class Ending { kInTime, kAfterCancel, kGivenUp };

}  // namespace

struct Connection::Impl {
  int command_timeout = 30;
  int connection_timeout = 15;
  // What ConnectionString() shows; without the password once an open has been tried.
  QString connection_string;
  // The string as set, password included, for the open (and a retry after a failed one).
  QString full_connection_string;
  CursorLocation cursor_location = CursorLocation::kServer;
  Waiter waiter = [](Completion& done, const Deadline& deadline) {
    return done.WaitUntil(deadline);
  };
  std::shared_ptr<Link> link;  // set while open
  std::unique_ptr<CallThread> thread;
  bool open = false;

  Status Connect();

  // Runs `work` on the connection's thread and waits for it until the deadline; then cancels,
  // waits the grace and, if it has still not returned, leaves the call (with the link, which it
  // owns) to its thread. *value is set unless the call was given up.
  template <typename T, typename Work>
  Ending Run(std::shared_ptr<Link> call_link, Work work, const Deadline& deadline,
             std::optional<T>* value) {
    if (!thread) thread = std::make_unique<CallThread>();
    auto pending = std::make_shared<Pending<T>>();
    thread->Run([call_link, pending, work = std::move(work)]() mutable {
      pending->value.emplace(work(*call_link));
      pending->done.Finish();
    });
    Ending ending = Ending::kInTime;
    if (!waiter(pending->done, deadline)) {
      call_link->Cancel();
      ending = Ending::kAfterCancel;
      if (!waiter(pending->done, DeadlineIn(kCancelGrace))) {
        // The thread keeps running the call; the next call gets a thread of its own.
        thread.reset();
        link.reset();
        open = false;
        return Ending::kGivenUp;
      }
    }
    *value = std::move(pending->value);
    return ending;
  }
};

Status Connection::Impl::Connect() {
  if (command_timeout < 0) return TimeoutRangeError("command", command_timeout);
  if (connection_timeout < 0) return TimeoutRangeError("connection", connection_timeout);
  const Deadline deadline = DeadlineIn(std::chrono::seconds(connection_timeout));
  auto attempt = std::make_shared<Link>();
  std::optional<Status> status;
  // The call gets its own copy of the string (with the password): it may outlive this open.
  const Ending ending = Run<Status>(
      attempt,
      [connection_string = Unshared(full_connection_string), seconds = connection_timeout](
          Link& link) { return link.Connect(connection_string, seconds); },
      deadline, &status);
  if (ending == Ending::kGivenUp) return ExplainOpenFailure(TimeoutError(), full_connection_string);
  if (!status->ok()) return ExplainOpenFailure(status->error(), full_connection_string);
  link = std::move(attempt);
  open = true;
  return Status::Ok();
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

void Connection::SetWaiter(Waiter waiter) {
  if (waiter) impl_->waiter = std::move(waiter);
}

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
  if (impl_->command_timeout < 0) return TimeoutRangeError("command", impl_->command_timeout);
  // The deadline is on the whole statement; the driver's own query time-out would count each
  // read of the answer afresh.
  const Deadline deadline = DeadlineIn(std::chrono::seconds(impl_->command_timeout));
  std::optional<Link::Answer> answer;
  const Ending ending = impl_->Run<Link::Answer>(
      impl_->link, [text = Unshared(text)](Link& link) { return link.Execute(text); }, deadline,
      &answer);
  if (ending == Ending::kGivenUp) return TimeoutError();
  // A statement that was cancelled failed because of the time-out, also where the driver then
  // reports the rest of its answer as gone rather than as cancelled.
  if (!answer->result) {
    if (ending == Ending::kAfterCancel) return TimeoutError();
    return std::move(answer->result);
  }
  if (records_affected) *records_affected = answer->records_affected;
  return std::move(answer->result);
}

void Connection::Close() {
  impl_->link.reset();
  impl_->open = false;
}

}  // namespace quorvel
