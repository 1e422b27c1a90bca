#include "shell/data_access.h"

#include <sql.h>
#include <sqlext.h>

#include <QByteArray>
#include <QDate>
#include <QDateTime>
#include <QTime>
#include <QTimeZone>
#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "shell/connection_string.h"

namespace quorvel {

static_assert(sizeof(SQLWCHAR) == sizeof(char16_t), "unixODBC's SQLWCHAR must be UTF-16");

namespace {

// UTF-16 units as they are: QString::fromUtf16 would take a leading U+FEFF or U+FFFE for a
// byte-order mark, drop it and perhaps swap every unit after it.
QString TextOfUnits(const char16_t* units, qsizetype length) {
  return QString(reinterpret_cast<const QChar*>(units), length);
}

}  // namespace

// Column by column: a fixed-size value (or, for text and binary, where the value ends in the
// column's data) per row, so that a large answer costs little more than its data. QVariants are
// made only when a field is read.
struct Recordset::Columns {
  enum class Kind { kText, kInteger, kDouble, kDateTime, kBinary, kVariant };

  struct Column {
    Kind kind = Kind::kVariant;
    std::vector<uint64_t> cells;  // the value, or for text and binary the end of it in data
    std::vector<bool> nulls;
    std::vector<char16_t> text;
    std::vector<char> bytes;
    std::vector<QVariant> variants;  // values handed in as they are

    size_t Start(size_t row) const { return row == 0 ? 0 : static_cast<size_t>(cells[row - 1]); }
    size_t End(size_t row) const { return static_cast<size_t>(cells[row]); }
    size_t DataSize() const { return kind == Kind::kText ? text.size() : bytes.size(); }
    void AddNull() {
      cells.push_back(kind == Kind::kText || kind == Kind::kBinary ? DataSize() : 0);
      nulls.push_back(true);
    }
    void Add(uint64_t cell) {
      cells.push_back(cell);
      nulls.push_back(false);
    }
    // After the value has been appended to the data.
    void AddEnd() { Add(DataSize()); }
    void Compact() {
      cells.shrink_to_fit();
      text.shrink_to_fit();
      bytes.shrink_to_fit();
    }
    QStringView TextAt(size_t row) const {
      return QStringView(text.data() + Start(row), static_cast<qsizetype>(End(row) - Start(row)));
    }
    QVariant Value(size_t row) const;
  };

  std::vector<Column> columns;
  size_t rows = 0;
};

namespace {

// Date and time fields packed in one cell. A field too large for its bits is kept at the
// largest value they hold: still no valid date or time, as the field itself was not.
struct TimestampBits {
  int shift;
  int bits;
};
constexpr TimestampBits kYear{0, 16}, kMonth{16, 5}, kDay{21, 6}, kHour{27, 6}, kMinute{33, 7},
    kSecond{40, 7}, kMillisecond{47, 10};

uint64_t PackField(uint64_t value, TimestampBits field) {
  const uint64_t max = (uint64_t{1} << field.bits) - 1;
  return std::min(value, max) << field.shift;
}

int UnpackField(uint64_t cell, TimestampBits field) {
  return static_cast<int>((cell >> field.shift) & ((uint64_t{1} << field.bits) - 1));
}

uint64_t PackTimestamp(const SQL_TIMESTAMP_STRUCT& ts) {
  return PackField(static_cast<uint16_t>(ts.year), kYear) | PackField(ts.month, kMonth) |
         PackField(ts.day, kDay) | PackField(ts.hour, kHour) | PackField(ts.minute, kMinute) |
         PackField(ts.second, kSecond) | PackField(ts.fraction / 1000000, kMillisecond);
}

QDateTime UnpackTimestamp(uint64_t cell) {
  return QDateTime(QDate(static_cast<int16_t>(UnpackField(cell, kYear)), UnpackField(cell, kMonth),
                         UnpackField(cell, kDay)),
                   QTime(UnpackField(cell, kHour), UnpackField(cell, kMinute),
                         UnpackField(cell, kSecond), UnpackField(cell, kMillisecond)),
                   Qt::UTC);
}

}  // namespace

QVariant Recordset::Columns::Column::Value(size_t row) const {
  if (kind == Kind::kVariant) return variants[row];
  if (nulls[row]) return QVariant();
  switch (kind) {
    case Kind::kInteger:
      return QVariant::fromValue<qint64>(static_cast<qint64>(cells[row]));
    case Kind::kDouble:
      return std::bit_cast<double>(cells[row]);
    case Kind::kDateTime:
      return UnpackTimestamp(cells[row]);
    case Kind::kText:
      return TextOfUnits(text.data() + Start(row), static_cast<qsizetype>(End(row) - Start(row)));
    case Kind::kBinary:
      return QByteArray(bytes.data() + Start(row), static_cast<qsizetype>(End(row) - Start(row)));
    case Kind::kVariant:
      break;
  }
  return QVariant();
}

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
  return TextOfUnits(reinterpret_cast<const char16_t*>(text), length);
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

using Kind = Recordset::Columns::Kind;

// What a column's values become: text also for exact numerics, kept as the server wrote them.
Kind FetchKind(SQLSMALLINT sql_type) {
  switch (sql_type) {
    case SQL_TINYINT:
    case SQL_SMALLINT:
    case SQL_INTEGER:
    case SQL_BIGINT:
    case SQL_BIT:
      return Kind::kInteger;
    case SQL_REAL:
    case SQL_FLOAT:
    case SQL_DOUBLE:
      return Kind::kDouble;
    case SQL_TYPE_TIMESTAMP:
    case SQL_DATETIME:
    case SQL_TYPE_DATE:
      return Kind::kDateTime;
    case SQL_BINARY:
    case SQL_VARBINARY:
    case SQL_LONGVARBINARY:
      return Kind::kBinary;
    default:
      return Kind::kText;
  }
}

// Text and binary columns up to this size (characters or bytes) are read through bound buffers;
// longer and unbounded ones piece by piece with SQLGetData.
constexpr SQLULEN kMaxBoundSize = 4000;
// Rows fetched per call when no column needs SQLGetData, within this many bytes of buffers.
constexpr size_t kBlockBytes = 512 * 1024;
constexpr size_t kMaxBlockRows = 256;
// The first piece of a value read with SQLGetData.
constexpr SQLLEN kFirstPieceBytes = 4096;

// A column bound to buffers for a block of rows (column-wise binding).
struct Binding {
  SQLSMALLINT c_type = 0;
  SQLLEN element_bytes = 0;  // 0: not bound, read with SQLGetData
  // uint64_t for the alignment of every bound type. Left unset: the driver writes each row it
  // fetches, and clearing a whole block first would cost a short answer more than its reading.
  std::unique_ptr<uint64_t[]> buffer;
  std::vector<SQLLEN> indicators;

  const char* Element(size_t row) const {
    return reinterpret_cast<const char*>(buffer.get()) + row * static_cast<size_t>(element_bytes);
  }
};

SQLSMALLINT CType(Kind kind) {
  switch (kind) {
    case Kind::kInteger:
      return SQL_C_SBIGINT;
    case Kind::kDouble:
      return SQL_C_DOUBLE;
    case Kind::kDateTime:
      return SQL_C_TYPE_TIMESTAMP;
    case Kind::kBinary:
      return SQL_C_BINARY;
    default:
      return SQL_C_WCHAR;
  }
}

// Bytes of one bound value, with its terminator; 0 for a column read with SQLGetData. Text gets
// room for twice its declared characters: the driver's conversion is never cut short by a
// column size that counted something else.
SQLLEN BoundBytes(Kind kind, SQLSMALLINT sql_type, SQLULEN size) {
  switch (kind) {
    case Kind::kInteger:
      return sizeof(SQLBIGINT);
    case Kind::kDouble:
      return sizeof(SQLDOUBLE);
    case Kind::kDateTime:
      return sizeof(SQL_TIMESTAMP_STRUCT);
    default:
      break;
  }
  if (sql_type == SQL_LONGVARCHAR || sql_type == SQL_WLONGVARCHAR ||
      sql_type == SQL_LONGVARBINARY || size == 0 || size > kMaxBoundSize) {
    return 0;
  }
  const auto bytes = static_cast<SQLLEN>(
      kind == Kind::kBinary ? size + 16 : (2 * size + 16 + 1) * sizeof(SQLWCHAR));
  return (bytes + 7) / 8 * 8;  // every element stays aligned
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
      // The driver's note that a value came in pieces says nothing about the answer, and one
      // a long value would pile up.
      diagnostics_.erase(std::remove_if(diagnostics_.begin() + before, diagnostics_.end(),
                                        [](const Diagnostic& d) { return d.state == u"01004"; }),
                         diagnostics_.end());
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
  bool broken() const { return broken_; }
  int32_t last_count() const { return last_count_; }
  DataAccessError Error() const { return ErrorFrom(diagnostics_); }
  std::unique_ptr<Recordset> TakeRecordset() {
    if (!recordset_) {
      return std::make_unique<Recordset>(QStringList(), std::make_unique<Recordset::Columns>());
    }
    return std::move(recordset_);
  }

 private:
  // Leaves the statement as it was for the results that follow: nothing bound, one row a fetch.
  class BindingsReset {
   public:
    explicit BindingsReset(SQLHSTMT statement) : statement_(statement) {}
    ~BindingsReset() {
      SQLFreeStmt(statement_, SQL_UNBIND);
      if (!in_blocks_) return;
      SQLSetStmtAttrW(statement_, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(1), 0);
      SQLSetStmtAttrW(statement_, SQL_ATTR_ROW_STATUS_PTR, nullptr, 0);
      SQLSetStmtAttrW(statement_, SQL_ATTR_ROWS_FETCHED_PTR, nullptr, 0);
    }
    BindingsReset(const BindingsReset&) = delete;
    BindingsReset& operator=(const BindingsReset&) = delete;
    void InBlocks() { in_blocks_ = true; }

   private:
    SQLHSTMT statement_;
    bool in_blocks_ = false;
  };

  // Gives every bound column room for `rows` values and binds it there.
  bool Bind(std::vector<Binding>& bindings, size_t rows) {
    for (size_t c = 0; c < bindings.size(); ++c) {
      Binding& binding = bindings[c];
      if (binding.element_bytes == 0) continue;
      binding.buffer.reset(
          new uint64_t[(static_cast<size_t>(binding.element_bytes) * rows + 7) / 8]);
      binding.indicators.resize(rows);
      if (!Note(SQLBindCol(statement_, static_cast<SQLUSMALLINT>(c + 1), binding.c_type,
                           binding.buffer.get(), binding.element_bytes,
                           binding.indicators.data()))) {
        return false;
      }
    }
    return true;
  }

  bool ReadRows(SQLSMALLINT columns) {
    QStringList names;
    auto store = std::make_unique<Recordset::Columns>();
    store->columns.resize(static_cast<size_t>(columns));
    std::vector<Binding> bindings(static_cast<size_t>(columns));
    bool any_unbound = false;
    size_t row_bytes = 0;
    for (SQLSMALLINT c = 1; c <= columns; ++c) {
      SQLWCHAR name[256] = {};
      SQLSMALLINT name_length = 0, type = 0, digits = 0, nullable = 0;
      SQLULEN size = 0;
      if (!Note(SQLDescribeColW(statement_, c, name, 256, &name_length, &type, &size, &digits,
                                &nullable))) {
        return false;
      }
      names.push_back(FromWide(name, std::clamp<qsizetype>(name_length, 0, 255)));
      const Kind kind = FetchKind(type);
      store->columns[c - 1].kind = kind;
      Binding& binding = bindings[c - 1];
      binding.c_type = CType(kind);
      binding.element_bytes = BoundBytes(kind, type, size);
      if (binding.element_bytes == 0) any_unbound = true;
      row_bytes += static_cast<size_t>(binding.element_bytes) + sizeof(SQLLEN);
    }
    // SQLGetData reads the current row only: with a column read that way, one row a fetch.
    const size_t full_block =
        any_unbound
            ? 1
            : std::clamp<size_t>(kBlockBytes / std::max<size_t>(row_bytes, 1), 1, kMaxBlockRows);
    BindingsReset reset(statement_);
    // The first two rows come one at a time and unbound: most answers are a row or none, and
    // binding costs such an answer more than its reading. A longer one goes on in blocks.
    size_t block_rows = 1;
    size_t single_rows = 0;
    std::vector<SQLUSMALLINT> statuses;
    SQLULEN fetched = 0;
    for (;;) {
      if (block_rows == 1 && full_block > 1 && single_rows == 2) {
        block_rows = full_block;
        statuses.assign(block_rows, SQL_ROW_NOROW);
        reset.InBlocks();
        if (!Note(SQLSetStmtAttrW(statement_, SQL_ATTR_ROW_ARRAY_SIZE,
                                  reinterpret_cast<SQLPOINTER>(block_rows), 0)) ||
            !Note(SQLSetStmtAttrW(statement_, SQL_ATTR_ROW_STATUS_PTR, statuses.data(), 0)) ||
            !Note(SQLSetStmtAttrW(statement_, SQL_ATTR_ROWS_FETCHED_PTR, &fetched, 0)) ||
            !Bind(bindings, block_rows)) {
          return false;
        }
      }
      fetched = 0;
      const SQLRETURN ret = SQLFetch(statement_);
      if (ret == SQL_NO_DATA) break;
      if (!Note(ret) || ret == SQL_ERROR) break;
      const size_t rows = block_rows > 1 ? static_cast<size_t>(fetched) : 1;
      if (block_rows == 1) ++single_rows;
      for (size_t r = 0; r < rows && r < block_rows; ++r) {
        if (block_rows > 1 && statuses[r] != SQL_ROW_SUCCESS &&
            statuses[r] != SQL_ROW_SUCCESS_WITH_INFO) {
          continue;
        }
        for (size_t c = 0; c < bindings.size(); ++c) {
          const auto column = static_cast<SQLUSMALLINT>(c + 1);
          const bool stored = block_rows > 1
                                  ? StoreField(column, bindings[c], r, &store->columns[c])
                                  : StoreUnbound(column, &store->columns[c]);
          if (!stored) {
            return false;
          }
        }
        ++store->rows;
      }
    }
    for (Recordset::Columns::Column& column : store->columns) column.Compact();
    recordset_ = std::make_unique<Recordset>(std::move(names), std::move(store));
    return !broken_;
  }

  // Appends the value of one column of the current row, read with SQLGetData.
  bool StoreUnbound(SQLUSMALLINT column, Recordset::Columns::Column* out) {
    SQLLEN indicator = 0;
    auto get = [&](SQLSMALLINT c_type, void* target, SQLLEN size) {
      const SQLRETURN ret = SQLGetData(statement_, column, c_type, target, size, &indicator);
      return Note(ret) && ret != SQL_ERROR;
    };
    switch (out->kind) {
      case Kind::kInteger: {
        SQLBIGINT number = 0;
        if (!get(SQL_C_SBIGINT, &number, sizeof number)) return false;
        if (indicator == SQL_NULL_DATA) {
          out->AddNull();
        } else {
          out->Add(static_cast<uint64_t>(number));
        }
        return true;
      }
      case Kind::kDouble: {
        double number = 0;
        if (!get(SQL_C_DOUBLE, &number, sizeof number)) return false;
        if (indicator == SQL_NULL_DATA) {
          out->AddNull();
        } else {
          out->Add(std::bit_cast<uint64_t>(number));
        }
        return true;
      }
      case Kind::kDateTime: {
        SQL_TIMESTAMP_STRUCT ts = {};
        if (!get(SQL_C_TYPE_TIMESTAMP, &ts, sizeof ts)) return false;
        if (indicator == SQL_NULL_DATA) {
          out->AddNull();
        } else {
          out->Add(PackTimestamp(ts));
        }
        return true;
      }
      default:
        return ReadLong(column, CType(out->kind), out);
    }
  }

  // Appends the value of one column in row `row` of the fetched block.
  bool StoreField(SQLUSMALLINT column, const Binding& binding, size_t row,
                  Recordset::Columns::Column* out) {
    if (binding.element_bytes == 0) return ReadLong(column, binding.c_type, out);
    const SQLLEN indicator = binding.indicators[row];
    if (indicator == SQL_NULL_DATA) {
      out->AddNull();
      return true;
    }
    const char* element = binding.Element(row);
    switch (out->kind) {
      case Kind::kInteger: {
        SQLBIGINT number;
        std::memcpy(&number, element, sizeof number);
        out->Add(static_cast<uint64_t>(number));
        return true;
      }
      case Kind::kDouble: {
        double number;
        std::memcpy(&number, element, sizeof number);
        out->Add(std::bit_cast<uint64_t>(number));
        return true;
      }
      case Kind::kDateTime: {
        SQL_TIMESTAMP_STRUCT ts;
        std::memcpy(&ts, element, sizeof ts);
        out->Add(PackTimestamp(ts));
        return true;
      }
      default:
        break;
    }
    const bool text = out->kind == Kind::kText;
    const SQLLEN room = binding.element_bytes - (text ? sizeof(SQLWCHAR) : 0);
    if (indicator == SQL_NO_TOTAL || indicator > room || indicator < 0) {
      // Longer than the column said: in a block the rest is gone with the next row, so the
      // answer fails rather than being cut short.
      failed_ = true;
      diagnostics_.push_back(Diagnostic{
          QStringLiteral("HY000"), 0,
          QStringLiteral("A value of column %1 is longer than the column's declared size.")
              .arg(column)});
      return false;
    }
    if (text) {
      const auto* units = reinterpret_cast<const char16_t*>(element);
      out->text.insert(out->text.end(), units, units + indicator / sizeof(SQLWCHAR));
    } else {
      out->bytes.insert(out->bytes.end(), element, element + indicator);
    }
    out->AddEnd();
    return true;
  }

  // Text and binary values in pieces, however long they are, straight into the column's data.
  bool ReadLong(SQLUSMALLINT column, SQLSMALLINT c_type, Recordset::Columns::Column* out) {
    return c_type == SQL_C_WCHAR ? ReadPieces(column, c_type, &out->text, out)
                                 : ReadPieces(column, c_type, &out->bytes, out);
  }

  template <typename Unit>
  bool ReadPieces(SQLUSMALLINT column, SQLSMALLINT c_type, std::vector<Unit>* data,
                  Recordset::Columns::Column* out) {
    const size_t start = data->size();
    const SQLLEN terminator = c_type == SQL_C_WCHAR ? sizeof(SQLWCHAR) : 0;
    // The first piece goes through a buffer on the stack: most values fit in it, and growing
    // the column's storage by a whole piece would clear memory the value never fills.
    Unit first[(kFirstPieceBytes + sizeof(SQLWCHAR)) / sizeof(Unit)];
    SQLLEN piece = kFirstPieceBytes;  // bytes, a whole number of units
    for (bool in_first = true;; in_first = false) {
      const size_t at = data->size();
      Unit* target = first;
      if (!in_first) {
        data->resize(at + static_cast<size_t>((piece + terminator) / sizeof(Unit)));
        target = data->data() + at;
      }
      // Keeps the first `bytes` of what was read where the value is stored.
      auto keep = [&](SQLLEN bytes) {
        const size_t units = static_cast<size_t>(bytes) / sizeof(Unit);
        if (in_first) {
          data->insert(data->end(), first, first + units);
        } else {
          data->resize(at + units);
        }
      };
      SQLLEN indicator = 0;
      const SQLRETURN ret =
          SQLGetData(statement_, column, c_type, target, piece + terminator, &indicator);
      if (ret == SQL_NO_DATA) {
        keep(0);
        break;
      }
      if (!Note(ret) || ret == SQL_ERROR) {
        data->resize(start);
        return false;
      }
      if (indicator == SQL_NULL_DATA) {
        data->resize(start);
        out->AddNull();
        return true;
      }
      if (indicator == SQL_NO_TOTAL || indicator > piece) {
        // A piece that filled the buffer; the rest follows in the next call.
        keep(piece);
        const SQLLEN rest = indicator == SQL_NO_TOTAL ? 2 * piece : indicator - piece;
        piece = std::clamp<SQLLEN>(rest, kFirstPieceBytes, SQLLEN{64} << 20) / 2 * 2;
        continue;
      }
      keep(indicator);
      break;
    }
    out->AddEnd();
    return true;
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

DataAccessError ClosedError() {
  return MakeError(kErrObjectClosed,
                   QStringLiteral("Operation is not allowed when the object is closed."));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Recordset

Recordset::Recordset(QStringList column_names, std::vector<std::vector<QVariant>> rows)
    : column_names_(std::move(column_names)), columns_(std::make_unique<Columns>()) {
  columns_->rows = rows.size();
  columns_->columns.resize(static_cast<size_t>(column_names_.size()));
  for (size_t c = 0; c < columns_->columns.size(); ++c) {
    std::vector<QVariant>& values = columns_->columns[c].variants;
    values.reserve(rows.size());
    for (std::vector<QVariant>& row : rows) {
      values.push_back(c < row.size() ? std::move(row[c]) : QVariant());
    }
  }
}

Recordset::Recordset(QStringList column_names, std::unique_ptr<Columns> columns)
    : column_names_(std::move(column_names)), columns_(std::move(columns)) {}

Recordset::~Recordset() = default;
Recordset::Recordset(Recordset&&) noexcept = default;
Recordset& Recordset::operator=(Recordset&&) noexcept = default;

int Recordset::RowCount() const { return columns_ ? static_cast<int>(columns_->rows) : 0; }

int Recordset::VisibleCount() const {
  return filtered_ ? static_cast<int>(visible_.size()) : RowCount();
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

int Recordset::ColumnIndex(const QString& column_name) const {
  for (qsizetype i = 0; i < column_names_.size(); ++i) {
    if (column_names_[i].compare(column_name, Qt::CaseInsensitive) == 0) return static_cast<int>(i);
  }
  return -1;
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
  return columns_->columns[static_cast<size_t>(index)].Value(CurrentRow());
}

Result<QVariant> Recordset::Field(const QString& column_name) const {
  return Field(ColumnIndex(column_name));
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
  const qsizetype column = ColumnIndex(parsed->column);
  if (column < 0) {
    return MakeError(kErrItemNotFound,
                     QStringLiteral("Item cannot be found in the collection corresponding to the "
                                    "requested name or ordinal."));
  }
  // The literal is no pattern: it must equal the whole value, letter case aside.
  std::vector<int> visible;
  const Columns::Column& values = columns_->columns[static_cast<size_t>(column)];
  for (size_t i = 0; i < columns_->rows; ++i) {
    bool passes = false;
    if (values.kind == Columns::Kind::kText) {
      passes =
          !values.nulls[i] && values.TextAt(i).compare(parsed->literal, Qt::CaseInsensitive) == 0;
    } else {
      const QVariant value = values.Value(i);
      passes =
          !value.isNull() && value.toString().compare(parsed->literal, Qt::CaseInsensitive) == 0;
    }
    if (passes) visible.push_back(static_cast<int>(i));
  }
  filtered_ = true;
  visible_ = std::move(visible);
  position_ = 0;
  return Status::Ok();
}

void Recordset::Close() {
  open_ = false;
  columns_ = std::make_unique<Columns>();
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
    // A result that fails part-way is left to SQLMoreResults, which discards its rest; only
    // a lost link or a time-out ends the reading.
    if (SQL_SUCCEEDED(ret)) answer.ReadResult();
    if (answer.broken()) break;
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
