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
  visible_count_ = RowCount();
}

Recordset::Recordset(QStringList column_names, std::unique_ptr<Columns> columns)
    : column_names_(std::move(column_names)), columns_(std::move(columns)) {
  visible_count_ = RowCount();
}

Recordset::~Recordset() = default;
Recordset::Recordset(Recordset&&) noexcept = default;
Recordset& Recordset::operator=(Recordset&&) noexcept = default;

int Recordset::RowCount() const { return columns_ ? static_cast<int>(columns_->rows) : 0; }

size_t Recordset::CurrentRow() const {
  const auto position = static_cast<size_t>(position_);
  return filtered_ ? static_cast<size_t>(visible_[position]) : position;
}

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

Status Recordset::CheckField(int index) const {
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
  return Status::Ok();
}

Result<QVariant> Recordset::Field(int index) const {
  if (Status checked = CheckField(index); !checked) return checked.error();
  return columns_->columns[static_cast<size_t>(index)].Value(CurrentRow());
}

Result<std::optional<QStringView>> Recordset::FieldText(int index) const {
  // Read for every row of long answers: the checks of CheckField in one test first.
  if (index < 0 || index >= column_names_.size() || Eof()) [[unlikely]] {
    return CheckField(index).error();
  }
  const Columns::Column& column = columns_->columns[static_cast<size_t>(index)];
  const size_t row = CurrentRow();
  if (column.kind == Columns::Kind::kText) {
    const char16_t* units = nullptr;
    size_t length = 0;
    if (!column.text->Get(row, &units, &length)) return std::optional<QStringView>();
    return std::optional<QStringView>(QStringView(units, static_cast<qsizetype>(length)));
  }
  if (column.IsNull(row)) return std::optional<QStringView>();
  converted_ = column.Value(row).toString();
  return std::optional<QStringView>(converted_);
}

Result<QVariant> Recordset::Field(const QString& column_name) const {
  return Field(ColumnIndex(column_name));
}

std::optional<TextList> Recordset::ColumnTexts(int index) const {
  if (!open_ || index < 0 || index >= column_names_.size()) return std::nullopt;
  const Columns::Column& column = columns_->columns[static_cast<size_t>(index)];
  if (column.kind != Columns::Kind::kText || column.text->HasNulls()) return std::nullopt;
  return TextList(column.text);
}

Status Recordset::SetFilter(const QString& criterion) {
  if (!open_) return ClosedError();
  if (criterion.trimmed().isEmpty()) {
    filtered_ = false;
    visible_.clear();
    visible_count_ = RowCount();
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
      // Texts of other lengths never compare equal, letter case aside.
      const QStringView text = values.TextAt(i);
      passes = !values.IsNull(i) && text.size() == parsed->literal.size() &&
               text.compare(parsed->literal, Qt::CaseInsensitive) == 0;
    } else {
      const QVariant value = values.Value(i);
      passes =
          !value.isNull() && value.toString().compare(parsed->literal, Qt::CaseInsensitive) == 0;
    }
    if (passes) visible.push_back(static_cast<int>(i));
  }
  filtered_ = true;
  visible_ = std::move(visible);
  visible_count_ = static_cast<int>(visible_.size());
  position_ = 0;
  return Status::Ok();
}

void Recordset::Close() {
  open_ = false;
  columns_ = std::make_unique<Columns>();
  filtered_ = false;
  visible_.clear();
  visible_count_ = 0;
  position_ = 0;
}

bool Recordset::IsOpen() const { return open_; }

}  // namespace quorvel
