#pragma once

// The anchor every list is measured against: a plain ODBC client over the same driver that does
// the data layer's work and no more, the fastest way ODBC offers it. It sends the statement as
// wide text and reads every column of every row of the first result that has columns, each in
// the C type the record set keeps it in (UTF-16 text, 64-bit integers, doubles, timestamps,
// bytes), bound column-wise in blocks of 256 rows; it keeps nothing but its block buffers,
// which it reuses from one statement to the next.

#include <sql.h>
#include <sqlext.h>

#include <QString>
#include <cstdint>
#include <vector>

#include "support/bench_server.h"

namespace quorvel::bench {

struct BareAnswer {
  int64_t rows = -1;  // -1: the statement failed
  // The row data: UTF-16 bytes of each text, each fixed-size value at the width the server
  // sends it (4 bytes an integer, 8 a datetime or float), bytes of each binary value. Counted
  // only when asked for.
  double row_bytes = 0;
};

class BareClient {
 public:
  explicit BareClient(const ServerChild& server);
  ~BareClient();
  BareClient(const BareClient&) = delete;
  BareClient& operator=(const BareClient&) = delete;

  bool ok() const { return ok_; }
  BareAnswer Run(const QString& text, bool count_bytes = false);

 private:
  struct Column {
    SQLSMALLINT c_type = 0;
    SQLLEN element_bytes = 0;
    size_t offset = 0;   // of its block in buffer_, in 8-byte words
    int wire_bytes = 0;  // width of a fixed-size value as the server sends it; 0 for text
  };
  void ReadRows(SQLHSTMT stmt, SQLSMALLINT columns, bool count_bytes, BareAnswer* answer);

  SQLHENV env_ = SQL_NULL_HENV;
  SQLHDBC dbc_ = SQL_NULL_HDBC;
  bool ok_ = false;
  std::vector<Column> columns_;
  std::vector<uint64_t> buffer_;
  std::vector<SQLLEN> indicators_;
};

}  // namespace quorvel::bench
