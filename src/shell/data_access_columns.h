#pragma once

// The record set's rows as the data layer stores them, column by column. Internal to the data
// layer: the fetch fills it, the record set reads it.

#include <sql.h>
#include <sqlext.h>

#include <QStringView>
#include <QVariant>
#include <cstdint>
#include <memory>
#include <vector>

#include "shell/data_access.h"
#include "shell/value_store.h"

namespace quorvel {

// Column by column: a fixed-size value per row, or for text and binary the value itself packed
// end to end with the others, so that a large answer costs little more than its data (see
// value_store.h). QVariants are made only when a field is read.
struct Recordset::Columns {
  enum class Kind { kText, kInteger, kDouble, kDateTime, kBinary, kVariant };

  struct Column {
    Column() = default;
    explicit Column(Kind k)
        : kind(k),
          fixed(k == Kind::kInteger),
          text(k == Kind::kText ? std::make_shared<PackedValues<char16_t>>() : nullptr) {}

    Kind kind = Kind::kVariant;
    FixedValues fixed;  // integers, doubles, date and time
    // Shared, so that a list of the column's texts can outlive the record set (ColumnTexts).
    std::shared_ptr<PackedValues<char16_t>> text;
    PackedValues<char> bytes;
    std::vector<QVariant> variants;  // values handed in as they are

    void AddNull() {
      if (kind == Kind::kText) {
        text->AppendNull();
      } else if (kind == Kind::kBinary) {
        bytes.AppendNull();
      } else {
        fixed.AppendNull();
      }
    }
    // A fixed-size value, as FixedSizeCell makes it.
    void Add(uint64_t cell) { fixed.Append(cell); }
    bool IsNull(size_t row) const {
      switch (kind) {
        case Kind::kText:
          return text->IsNull(row);
        case Kind::kBinary:
          return bytes.IsNull(row);
        case Kind::kVariant:
          return variants[row].isNull();
        default:
          return fixed.IsNull(row);
      }
    }
    // A text column's value; empty for a null.
    QStringView TextAt(size_t row) const {
      return QStringView(text->Data(row), static_cast<qsizetype>(text->Length(row)));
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
