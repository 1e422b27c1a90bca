#include "support/bare_client.h"

#include <algorithm>

#include "shell/connection_string.h"
#include "support/loopback_port.h"

namespace quorvel::bench {
namespace {

constexpr SQLULEN kBlockRows = 256;

SQLWCHAR* Wide(const QString& text) {
  return reinterpret_cast<SQLWCHAR*>(const_cast<ushort*>(text.utf16()));
}

}  // namespace

BareClient::BareClient(const ServerChild& server) {
  SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env_);
  SQLSetEnvAttr(env_, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  SQLAllocHandle(SQL_HANDLE_DBC, env_, &dbc_);
  SQLSetConnectAttr(dbc_, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), 0);
  // The program's own connection string, so that both talk to the driver alike.
  Result<QString> odbc = MapToOdbcConnectionString(quorvel::testing::OleDbConnectionString(
      server.DataSource(), QStringLiteral("sa"), ServerChild::SaPassword()));
  if (!odbc.ok()) return;
  QString text = *odbc;
  ok_ = SQL_SUCCEEDED(SQLDriverConnectW(dbc_, nullptr, Wide(text),
                                        static_cast<SQLSMALLINT>(text.size()), nullptr, 0, nullptr,
                                        SQL_DRIVER_NOPROMPT));
}

BareClient::~BareClient() {
  if (ok_) SQLDisconnect(dbc_);
  SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
  SQLFreeHandle(SQL_HANDLE_ENV, env_);
}

BareAnswer BareClient::Run(const QString& text, bool count_bytes) {
  BareAnswer answer;
  SQLHSTMT stmt = SQL_NULL_HSTMT;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &stmt))) return answer;
  SQLRETURN ret = SQLExecDirectW(stmt, Wide(text), static_cast<SQLINTEGER>(text.size()));
  bool read = false;
  answer.rows = 0;
  while (ret != SQL_NO_DATA) {
    if (ret == SQL_ERROR || ret == SQL_INVALID_HANDLE) {
      answer.rows = -1;
      break;
    }
    SQLSMALLINT columns = 0;
    SQLNumResultCols(stmt, &columns);
    if (columns > 0 && !read) {
      ReadRows(stmt, columns, count_bytes, &answer);
      read = true;
    } else if (columns == 0) {
      SQLLEN count = -1;
      SQLRowCount(stmt, &count);
    }
    ret = SQLMoreResults(stmt);
  }
  SQLFreeHandle(SQL_HANDLE_STMT, stmt);
  return answer;
}

void BareClient::ReadRows(SQLHSTMT stmt, SQLSMALLINT columns, bool count_bytes,
                          BareAnswer* answer) {
  columns_.assign(static_cast<size_t>(columns), Column());
  size_t words = 0;
  for (SQLSMALLINT c = 1; c <= columns; ++c) {
    SQLWCHAR name[256];
    SQLSMALLINT name_length = 0, type = 0, digits = 0, nullable = 0;
    SQLULEN size = 0;
    SQLDescribeColW(stmt, c, name, 256, &name_length, &type, &size, &digits, &nullable);
    Column& column = columns_[c - 1];
    switch (type) {
      case SQL_TINYINT:
      case SQL_SMALLINT:
      case SQL_INTEGER:
      case SQL_BIGINT:
      case SQL_BIT:
        column = {SQL_C_SBIGINT, sizeof(SQLBIGINT), 0, 4};
        break;
      case SQL_REAL:
      case SQL_FLOAT:
      case SQL_DOUBLE:
        column = {SQL_C_DOUBLE, sizeof(SQLDOUBLE), 0, 8};
        break;
      case SQL_TYPE_TIMESTAMP:
      case SQL_DATETIME:
      case SQL_TYPE_DATE:
        column = {SQL_C_TYPE_TIMESTAMP, sizeof(SQL_TIMESTAMP_STRUCT), 0, 8};
        break;
      case SQL_BINARY:
      case SQL_VARBINARY:
      case SQL_LONGVARBINARY:
        column = {SQL_C_BINARY, static_cast<SQLLEN>(std::clamp<SQLULEN>(size, 1, 8000)), 0, 0};
        break;
      default:
        column = {SQL_C_WCHAR,
                  static_cast<SQLLEN>((std::clamp<SQLULEN>(size, 1, 4000) + 1) * sizeof(SQLWCHAR)),
                  0, 0};
        break;
    }
    column.offset = words;
    words += (static_cast<size_t>(column.element_bytes) * kBlockRows + 7) / 8;
  }
  if (buffer_.size() < words) buffer_.resize(words);
  if (indicators_.size() < columns_.size() * kBlockRows) {
    indicators_.resize(columns_.size() * kBlockRows);
  }
  SQLULEN fetched = 0;
  SQLSetStmtAttr(stmt, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(kBlockRows), 0);
  SQLSetStmtAttr(stmt, SQL_ATTR_ROWS_FETCHED_PTR, &fetched, 0);
  for (size_t c = 0; c < columns_.size(); ++c) {
    SQLBindCol(stmt, static_cast<SQLUSMALLINT>(c + 1), columns_[c].c_type,
               buffer_.data() + columns_[c].offset, columns_[c].element_bytes,
               indicators_.data() + c * kBlockRows);
  }
  for (;;) {
    const SQLRETURN ret = SQLFetch(stmt);
    if (!SQL_SUCCEEDED(ret)) break;
    answer->rows += static_cast<int64_t>(fetched);
    if (!count_bytes) continue;
    for (size_t c = 0; c < columns_.size(); ++c) {
      for (SQLULEN r = 0; r < fetched; ++r) {
        const SQLLEN indicator = indicators_[c * kBlockRows + r];
        if (indicator == SQL_NULL_DATA) continue;
        answer->row_bytes += columns_[c].wire_bytes > 0 ? columns_[c].wire_bytes : indicator;
      }
    }
  }
}

}  // namespace quorvel::bench
