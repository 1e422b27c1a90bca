#pragma once

// The record set's rows as the data layer stores them, column by column. Internal to the data
// layer: the fetch fills it, the record set reads it.

#include <sql.h>
#include <sqlext.h>

#include <QStringView>
#include <QVariant>
#include <cstdint>
#include <vector>

#include "shell/data_access.h"

namespace quorvel {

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

// The kinds whose value fits one cell.
bool IsFixedSize(Recordset::Columns::Kind kind);
// Bytes of one fixed-size value as the driver writes it; 0 for text and binary.
size_t FixedSizeBytes(Recordset::Columns::Kind kind);
// The cell of a fixed-size value from what the driver wrote for it.
uint64_t FixedSizeCell(Recordset::Columns::Kind kind, const void* element);

// UTF-16 units as they are: QString::fromUtf16 would take a leading U+FEFF or U+FFFE for a
// byte-order mark, drop it and perhaps swap every unit after it.
QString TextOfUnits(const char16_t* units, qsizetype length);

}  // namespace quorvel
