#include "shell/data_access_fetch.h"

#include <sqlext.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "shell/data_access_columns.h"
#include "shell/data_access_diagnostics.h"
#include "shell/data_access_odbc.h"

namespace quorvel {
namespace {

using Column = Recordset::Columns::Column;
using Kind = Recordset::Columns::Kind;

constexpr int kMaxErrorsInARow = 100;
// The most one answer may hold on the client, its values and a cell for each; the login list of
// a server with a million logins of 20-character names takes about half of it.
constexpr size_t kMaxAnswerBytes = size_t{1} << 29;
constexpr int32_t kErrOutOfMemory = -2147024882;  // 0x8007000E E_OUTOFMEMORY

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
constexpr size_t kBlockBytes = 1024 * 1024;
constexpr size_t kMaxBlockRows = 256;
// The first piece of a value read with SQLGetData.
constexpr SQLLEN kFirstPieceBytes = 4096;

// A column bound to buffers for a block of rows (column-wise binding).
struct Binding {
  SQLSMALLINT c_type = 0;
  SQLLEN element_bytes = 0;  // 0: not bound, read with SQLGetData
  // Aligned for every bound type, and kept for the next answer once this one is read. Left
  // unset: the driver writes each row it fetches, and clearing a whole block first would cost a
  // short answer more than its reading.
  ReusableBlock buffer;
  std::vector<SQLLEN> indicators;

  const char* Element(size_t row) const {
    return buffer.as<const char>() + row * static_cast<size_t>(element_bytes);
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
  if (IsFixedSize(kind)) return static_cast<SQLLEN>(FixedSizeBytes(kind));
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

  // Reads every result to the end, from what the execute returned: a server abandons a BACKUP
  // whose client stops reading, and a statement's error may follow its informational messages.
  void ReadAll(SQLRETURN ret) {
    int errors_in_a_row = 0;
    for (;;) {
      if (ret == SQL_NO_DATA) break;
      if (!Note(ret)) break;
      // A result that fails part-way is left to SQLMoreResults, which discards its rest; only
      // a lost link or a time-out ends the reading.
      if (SQL_SUCCEEDED(ret)) ReadResult();
      if (broken_) break;
      // A driver that keeps failing at the same place would never reach the end.
      errors_in_a_row = ret == SQL_ERROR ? errors_in_a_row + 1 : 0;
      if (errors_in_a_row > kMaxErrorsInARow) break;
      ret = SQLMoreResults(statement_);
    }
  }

  bool failed() const { return failed_; }
  int32_t last_count() const { return last_count_; }
  DataAccessError Error() const { return messages_.Error(); }
  std::unique_ptr<Recordset> TakeRecordset() {
    if (!recordset_) {
      return std::make_unique<Recordset>(QStringList(), std::make_unique<Recordset::Columns>());
    }
    return std::move(recordset_);
  }

 private:
  // Takes note of what one call returned; false when the answer cannot be read any further.
  // A call that succeeded with information is not asked for it: what it says (the server's
  // informational messages, the driver's notes) is no error, and the driver manager would copy
  // every record of a flood of them at a cost that grows with the square of their number.
  bool Note(SQLRETURN ret) {
    if (ret == SQL_ERROR) {
      QList<Diagnostic> records;
      qsizetype unread = 0;
      ReadDiagnostics(SQL_HANDLE_STMT, statement_, &records, &unread);
      // The driver's note that a value came in pieces says nothing about the answer, and one
      // a long value would pile up.
      records.removeIf([](const Diagnostic& d) { return d.state == u"01004"; });
      for (const Diagnostic& d : records) {
        if (EndsTheAnswer(d)) broken_ = true;
      }
      messages_.Add(records, unread, true);
      failed_ = true;
    }
    if (ret == SQL_INVALID_HANDLE) {
      Fail(kErrUnspecified, QStringLiteral("The statement handle is not valid."));
      broken_ = true;
    }
    return !broken_;
  }

  // A failure of the layer's own making.
  void Fail(int32_t number, const QString& text) {
    failed_ = true;
    messages_.Add({Diagnostic{QStringLiteral("HY000"), number, text}}, 0, true);
  }

  // Counts what the answer holds on the client; past kMaxAnswerBytes the answer fails and the
  // rest of it is cancelled, unread.
  bool Hold(size_t bytes) {
    held_bytes_ += bytes;
    if (held_bytes_ <= kMaxAnswerBytes) return true;
    Fail(kErrOutOfMemory,
         QStringLiteral("The server's answer is larger than %1 MB, the most this program holds; "
                        "the rest of it was not read.")
             .arg(kMaxAnswerBytes >> 20));
    SQLCancel(statement_);
    broken_ = true;
    return false;
  }

  // What a fetched block of `rows` rows holds: a cell for each value, and the bound text and
  // binary values themselves.
  static size_t BlockBytes(const std::vector<Binding>& bindings, size_t rows) {
    size_t bytes = rows * bindings.size() * sizeof(uint64_t);
    for (const Binding& binding : bindings) {
      if (binding.c_type != SQL_C_WCHAR && binding.c_type != SQL_C_BINARY) continue;
      for (size_t r = 0; r < rows; ++r) {
        bytes += static_cast<size_t>(std::max<SQLLEN>(binding.indicators[r], 0));
      }
    }
    return bytes;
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
      binding.buffer = ReusableBlock(static_cast<size_t>(binding.element_bytes) * rows);
      binding.indicators.resize(rows);
      if (!Note(SQLBindCol(statement_, static_cast<SQLUSMALLINT>(c + 1), binding.c_type,
                           binding.buffer.as<void>(), binding.element_bytes,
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
    // An int counter: one of SQLSMALLINT would never pass 32767 columns.
    for (int c = 1; c <= columns; ++c) {
      SQLWCHAR name[256] = {};
      SQLSMALLINT name_length = 0, type = 0, digits = 0, nullable = 0;
      SQLULEN size = 0;
      if (!Note(SQLDescribeColW(statement_, static_cast<SQLUSMALLINT>(c), name, 256, &name_length,
                                &type, &size, &digits, &nullable))) {
        return false;
      }
      names.push_back(FromWide(name, std::clamp<qsizetype>(name_length, 0, 255)));
      const Kind kind = FetchKind(type);
      store->columns[c - 1] = Column(kind);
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
      if (block_rows == 1) {
        ++single_rows;
        for (size_t c = 0; c < bindings.size(); ++c) {
          if (!StoreUnbound(static_cast<SQLUSMALLINT>(c + 1), &store->columns[c])) return false;
        }
        // Each value has its cell besides its data (which the pieces counted).
        if (!Hold(bindings.size() * sizeof(uint64_t))) return false;
        ++store->rows;
        continue;
      }
      const size_t rows = std::min(static_cast<size_t>(fetched), block_rows);
      if (!Hold(BlockBytes(bindings, rows))) return false;
      const bool all_read = std::all_of(statuses.begin(), statuses.begin() + rows, [](auto status) {
        return status == SQL_ROW_SUCCESS || status == SQL_ROW_SUCCESS_WITH_INFO;
      });
      if (all_read) {
        // Column by column: each column's loop stays on one kind of value.
        for (size_t c = 0; c < bindings.size(); ++c) {
          const auto column = static_cast<SQLUSMALLINT>(c + 1);
          if (!StoreBlock(column, bindings[c], rows, &store->columns[c])) return false;
        }
        store->rows += rows;
        continue;
      }
      for (size_t r = 0; r < rows; ++r) {
        if (statuses[r] != SQL_ROW_SUCCESS && statuses[r] != SQL_ROW_SUCCESS_WITH_INFO) continue;
        for (size_t c = 0; c < bindings.size(); ++c) {
          const auto column = static_cast<SQLUSMALLINT>(c + 1);
          if (!StoreBound(column, bindings[c], r, &store->columns[c])) return false;
        }
        ++store->rows;
      }
    }
    recordset_ = std::make_unique<Recordset>(std::move(names), std::move(store));
    return !broken_;
  }

  // Appends the value of one column of the current row, read with SQLGetData.
  bool StoreUnbound(SQLUSMALLINT column, Column* out) {
    if (!IsFixedSize(out->kind)) return ReadLong(column, CType(out->kind), out);
    alignas(8) char element[sizeof(SQL_TIMESTAMP_STRUCT)];
    SQLLEN indicator = 0;
    const SQLRETURN ret = SQLGetData(statement_, column, CType(out->kind), element,
                                     static_cast<SQLLEN>(FixedSizeBytes(out->kind)), &indicator);
    if (!Note(ret) || ret == SQL_ERROR) return false;
    if (indicator == SQL_NULL_DATA) {
      out->AddNull();
    } else {
      out->Add(FixedSizeCell(out->kind, element));
    }
    return true;
  }

  // Appends the value of one column in row `row` of the fetched block.
  bool StoreBound(SQLUSMALLINT column, const Binding& binding, size_t row, Column* out) {
    if (binding.element_bytes == 0) return ReadLong(column, binding.c_type, out);
    const SQLLEN indicator = binding.indicators[row];
    if (indicator == SQL_NULL_DATA) {
      out->AddNull();
      return true;
    }
    const char* element = binding.Element(row);
    if (IsFixedSize(out->kind)) {
      out->Add(FixedSizeCell(out->kind, element));
      return true;
    }
    const bool text = out->kind == Kind::kText;
    if (!FitsBinding(column, binding, indicator, text)) return false;
    if (text) {
      out->text->Append(reinterpret_cast<const char16_t*>(element),
                        static_cast<size_t>(indicator) / sizeof(SQLWCHAR));
    } else {
      out->bytes.Append(element, static_cast<size_t>(indicator));
    }
    return true;
  }

  // False, with the answer failed, for a value longer than its bound element holds: in a
  // block the rest is gone with the next row, so the answer fails rather than being cut short.
  bool FitsBinding(SQLUSMALLINT column, const Binding& binding, SQLLEN indicator, bool text) {
    const SQLLEN room = binding.element_bytes - (text ? sizeof(SQLWCHAR) : 0);
    if (indicator != SQL_NO_TOTAL && indicator <= room && indicator >= 0) return true;
    Fail(0, QStringLiteral("A value of column %1 is longer than the column's declared size.")
                .arg(column));
    return false;
  }

  // Appends the values of one column in the first `rows` rows of the fetched block.
  bool StoreBlock(SQLUSMALLINT column, const Binding& binding, size_t rows, Column* out) {
    const SQLLEN* indicators = binding.indicators.data();
    switch (out->kind) {
      case Kind::kInteger:
      case Kind::kDouble:
        // Both kept as the 64 bits the driver wrote.
        out->fixed.AppendBlock(binding.buffer.as<const uint64_t>(), indicators,
                               SQLLEN{SQL_NULL_DATA}, rows);
        return true;
      case Kind::kDateTime: {
        uint64_t cells[kMaxBlockRows];
        for (size_t r = 0; r < rows; ++r) {
          cells[r] = indicators[r] == SQL_NULL_DATA
                         ? 0
                         : FixedSizeCell(Kind::kDateTime, binding.Element(r));
        }
        out->fixed.AppendBlock(cells, indicators, SQLLEN{SQL_NULL_DATA}, rows);
        return true;
      }
      case Kind::kText: {
        const SQLLEN room = binding.element_bytes - static_cast<SQLLEN>(sizeof(SQLWCHAR));
        const size_t stored =
            out->text->AppendBlock(binding.buffer.as<const char16_t>(),
                                   static_cast<size_t>(binding.element_bytes) / sizeof(char16_t),
                                   indicators, SQLLEN{SQL_NULL_DATA}, room, rows);
        return stored == rows || FitsBinding(column, binding, indicators[stored], true);
      }
      default:
        for (size_t r = 0; r < rows; ++r) {
          if (!StoreBound(column, binding, r, out)) return false;
        }
        return true;
    }
  }

  // Text and binary values in pieces, however long they are.
  bool ReadLong(SQLUSMALLINT column, SQLSMALLINT c_type, Column* out) {
    return c_type == SQL_C_WCHAR ? ReadPieces(column, c_type, out->text.get(), out)
                                 : ReadPieces(column, c_type, &out->bytes, out);
  }

  template <typename Unit>
  bool ReadPieces(SQLUSMALLINT column, SQLSMALLINT c_type, PackedValues<Unit>* values,
                  Column* out) {
    const SQLLEN terminator = c_type == SQL_C_WCHAR ? sizeof(SQLWCHAR) : 0;
    // The first piece goes through a buffer on the stack: most values fit in it. A longer
    // value gathers its pieces before it is stored in one piece.
    Unit first[(kFirstPieceBytes + sizeof(SQLWCHAR)) / sizeof(Unit)];
    std::vector<Unit> gathered;
    SQLLEN piece = kFirstPieceBytes;  // bytes, a whole number of units
    for (bool in_first = true;; in_first = false) {
      const size_t at = gathered.size();
      Unit* target = first;
      if (!in_first) {
        gathered.resize(at + static_cast<size_t>((piece + terminator) / sizeof(Unit)));
        target = gathered.data() + at;
      }
      // Keeps the first `bytes` of what was read.
      auto keep = [&](SQLLEN bytes) {
        const size_t units = static_cast<size_t>(bytes) / sizeof(Unit);
        if (in_first) {
          gathered.insert(gathered.end(), first, first + units);
        } else {
          gathered.resize(at + units);
        }
      };
      SQLLEN indicator = 0;
      const SQLRETURN ret =
          SQLGetData(statement_, column, c_type, target, piece + terminator, &indicator);
      if (ret == SQL_NO_DATA) {
        keep(0);
        break;
      }
      if (!Note(ret) || ret == SQL_ERROR) return false;
      if (indicator == SQL_NULL_DATA) {
        out->AddNull();
        return true;
      }
      if (indicator == SQL_NO_TOTAL || indicator > piece) {
        // A piece that filled the buffer; the rest follows in the next call.
        keep(piece);
        if (!Hold(static_cast<size_t>(piece))) return false;
        const SQLLEN rest = indicator == SQL_NO_TOTAL ? 2 * piece : indicator - piece;
        piece = std::clamp<SQLLEN>(rest, kFirstPieceBytes, SQLLEN{64} << 20) / 2 * 2;
        continue;
      }
      if (!Hold(static_cast<size_t>(indicator))) return false;
      if (in_first) {
        // The whole value in the first piece: stored from the stack buffer.
        values->Append(first, static_cast<size_t>(indicator) / sizeof(Unit));
        return true;
      }
      keep(indicator);
      break;
    }
    values->Append(gathered.data(), gathered.size());
    return true;
  }

  SQLHSTMT statement_;
  FailureMessages messages_;
  size_t held_bytes_ = 0;
  std::unique_ptr<Recordset> recordset_;
  int32_t last_count_ = -1;
  bool failed_ = false;
  bool broken_ = false;
};

}  // namespace

Result<std::unique_ptr<Recordset>> ExecuteAndFetch(SQLHSTMT statement, const QString& text,
                                                   int32_t* records_affected) {
  Answer answer(statement);
  // An embedded NUL must not end the text early: the length goes along.
  answer.ReadAll(SQLExecDirectW(statement, const_cast<SQLWCHAR*>(Wide(text)),
                                static_cast<SQLINTEGER>(text.size())));
  if (answer.failed()) return answer.Error();
  if (records_affected) *records_affected = answer.last_count();
  return answer.TakeRecordset();
}

}  // namespace quorvel
