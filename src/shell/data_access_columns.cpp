#include "shell/data_access_columns.h"

#include <QByteArray>
#include <QDate>
#include <QDateTime>
#include <QTime>
#include <algorithm>
#include <bit>
#include <cstring>

namespace quorvel {

using Kind = Recordset::Columns::Kind;

QString TextOfUnits(const char16_t* units, qsizetype length) {
  return QString(reinterpret_cast<const QChar*>(units), length);
}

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

bool IsFixedSize(Kind kind) {
  return kind == Kind::kInteger || kind == Kind::kDouble || kind == Kind::kDateTime;
}

size_t FixedSizeBytes(Kind kind) {
  switch (kind) {
    case Kind::kInteger:
      return sizeof(SQLBIGINT);
    case Kind::kDouble:
      return sizeof(SQLDOUBLE);
    case Kind::kDateTime:
      return sizeof(SQL_TIMESTAMP_STRUCT);
    default:
      return 0;
  }
}

uint64_t FixedSizeCell(Kind kind, const void* element) {
  switch (kind) {
    case Kind::kInteger: {
      SQLBIGINT number;
      std::memcpy(&number, element, sizeof number);
      return static_cast<uint64_t>(number);
    }
    case Kind::kDouble: {
      SQLDOUBLE number;
      std::memcpy(&number, element, sizeof number);
      return std::bit_cast<uint64_t>(number);
    }
    case Kind::kDateTime: {
      SQL_TIMESTAMP_STRUCT ts;
      std::memcpy(&ts, element, sizeof ts);
      return PackTimestamp(ts);
    }
    default:
      return 0;
  }
}

QVariant Recordset::Columns::Column::Value(size_t row) const {
  if (kind == Kind::kVariant) return variants[row];
  if (IsNull(row)) return QVariant();
  switch (kind) {
    case Kind::kInteger:
      return QVariant::fromValue<qint64>(static_cast<qint64>(fixed.Cell(row)));
    case Kind::kDouble:
      return std::bit_cast<double>(fixed.Cell(row));
    case Kind::kDateTime:
      return UnpackTimestamp(fixed.Cell(row));
    case Kind::kText:
      return TextOfUnits(text->Data(row), static_cast<qsizetype>(text->Length(row)));
    case Kind::kBinary:
      return QByteArray(bytes.Data(row), static_cast<qsizetype>(bytes.Length(row)));
    case Kind::kVariant:
      break;
  }
  return QVariant();
}

}  // namespace quorvel
