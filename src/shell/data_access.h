#pragma once

// A small ADO-like data-access layer over ODBC (unixODBC + the FreeTDS driver): one Connection,
// record sets that hold all their rows on the client. Behind this header, one file a concern:
// data_access_columns (the column store), _fetch (reading an answer), _diagnostics (errors),
// _filter and _recordset (the record set), _connection (open and execute), _thread (the thread
// the driver calls run on).
//
// Threads. Every member of a Connection, and of each record set, is called by one thread at a
// time (in the program, the user-interface thread); none is for a second thread alongside it.
// Open and Execute run the driver's work on the connection's own thread and return once it is
// done; meanwhile the calling thread waits through the waiter (SetWaiter), which may let it do
// other work (paint windows) but never call this Connection. At a deadline it is the waiting
// thread that cancels the statement. Record sets are built on the connection's thread and
// belong to the caller once Execute has returned.

#include <QList>
#include <QString>
#include <QStringList>
#include <QStringView>
#include <QVariant>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "shell/completion.h"
#include "shell/data_access_error.h"
#include "shell/text_list.h"

namespace quorvel {

enum class CursorLocation { kServer = 2, kClient = 3 };

// All rows of one result, held on the client. Field values: QString for text (and for exact
// numerics, as the server wrote them), qint64 for integers, double for floating point, QDateTime
// (UTC, as the server's clock reads) for date and time, QByteArray for binary data, a null
// QVariant for NULL.
class Recordset {
 public:
  Recordset(QStringList column_names, std::vector<std::vector<QVariant>> rows);
  // The rows as the data layer stores them: column by column, values built on access.
  struct Columns;
  Recordset(QStringList column_names, std::unique_ptr<Columns> columns);
  ~Recordset();
  Recordset(Recordset&&) noexcept;
  Recordset& operator=(Recordset&&) noexcept;

  // True when the current position is past the last (filtered) row; at once for no rows.
  bool Eof() const { return !open_ || position_ >= visible_count_; }
  void MoveNext() {
    if (!Eof()) ++position_;
  }
  // Back to the first (filtered) row.
  void MoveFirst() { position_ = 0; }
  // Rows that pass the filter (all rows without one).
  int RecordCount() const { return open_ ? visible_count_ : 0; }

  int ColumnCount() const;
  QString ColumnName(int index) const;
  // The position of the column, its name compared without regard to letter case; -1 when the
  // answer has no such column. Looked up once, it spares a search by name on every row.
  int ColumnIndex(const QString& column_name) const;

  // Fields of the current row; an error when there is no current row or no such column.
  Result<QVariant> Field(int index) const;
  // Column names compared without regard to letter case.
  Result<QVariant> Field(const QString& column_name) const;
  // The field of the current row as text, for reading many rows without a copy each: for a
  // text column a view straight into the record set's storage, valid until the record set is
  // closed or destroyed; for another kind the value as Field(index)->toString() gives it, valid
  // until the next call. nullopt for a null field. Errors as Field's.
  Result<std::optional<QStringView>> FieldText(int index) const;
  // Every value of a text column, in the order of the rows and without regard to the filter, as
  // one list that shares the record set's storage: no copy, and it stays valid after the record
  // set is closed. nullopt when the column does not hold text, holds a null, or there is no
  // such column (or the record set is closed).
  std::optional<TextList> ColumnTexts(int index) const;

  // One criterion "column LIKE 'literal'" (the quote doubled inside the literal; LIKE in any
  // letter case). The literal is compared with the whole value, letter case ignored, with no
  // wildcards. An empty criterion removes the filter. Moves to the first passing row.
  Status SetFilter(const QString& criterion);

  void Close();
  bool IsOpen() const;

 private:
  int RowCount() const;
  size_t CurrentRow() const;
  Status CheckField(int index) const;

  QStringList column_names_;
  std::unique_ptr<Columns> columns_;
  bool filtered_ = false;
  std::vector<int> visible_;  // with a filter: indexes into the rows that pass it
  int position_ = 0;          // among the rows that pass
  int visible_count_ = 0;     // rows that pass
  bool open_ = true;
  mutable QString converted_;  // FieldText's text of a value that is not stored as text
};

class Connection {
 public:
  Connection();
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Seconds each statement may take as a whole, 0 for no limit; a negative value is refused by
  // Open and Execute. At the deadline the statement is cancelled and the time-out reported; a
  // driver that has not returned a few seconds later is left behind with its handles, and the
  // connection is closed (later statements fail with 3704).
  void SetCommandTimeout(int seconds);
  int CommandTimeout() const;
  // Seconds the whole open may take (every attempt inside it), 0 for no limit; past it, and a
  // few seconds of grace, the attempt is left behind and the time-out reported.
  void SetConnectionTimeout(int seconds);
  int ConnectionTimeout() const;
  // OLE DB syntax (Provider=...;Password=...;User ID=...;Initial Catalog=...;Data Source=...).
  void SetConnectionString(const QString& connection_string);
  // Once an open has been tried the password is no longer part of it (a failed open can still
  // be retried with the password that was set).
  QString ConnectionString() const;
  void SetCursorLocation(CursorLocation location);
  CursorLocation GetCursorLocation() const;

  // How the calling thread waits while Open or Execute works: until `done` is finished or the
  // deadline has passed, true when finished. The default blocks; the program waits through its
  // user-interface services, which keep the windows painting.
  using Waiter = std::function<bool(Completion& done, const Deadline& deadline)>;
  void SetWaiter(Waiter waiter);

  // Opens with the settings above; autocommit mode.
  Status Open();
  bool IsOpen() const;

  // Runs the text and reads the whole answer, every result, before it returns. The record set
  // is the first result that has columns (an empty one with no columns when none had).
  // *records_affected, when given, receives the count of the last statement without rows that
  // reported one, or -1 when none did (a query's own row count is no records-affected count);
  // after an error it is left as it was.
  Result<std::unique_ptr<Recordset>> Execute(const QString& text,
                                             int32_t* records_affected = nullptr);

  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvel
