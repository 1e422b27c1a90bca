// The record set: all rows of one result on the client, and its filter.

#include <vector>

#include "shell/data_access.h"
#include "shell/data_access_columns.h"
#include "shell/data_access_diagnostics.h"
#include "shell/data_access_filter.h"

namespace quorvel {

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

}  // namespace quorvel
