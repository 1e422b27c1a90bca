#include "shell/text_list_model.h"

namespace quorvel {

void TextListModel::SetTexts(TextList texts) {
  beginResetModel();
  texts_ = std::move(texts);
  endResetModel();
}

int TextListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(texts_.size());
}

QVariant TextListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= texts_.size()) return QVariant();
  if (role != Qt::DisplayRole && role != Qt::EditRole) return QVariant();
  return texts_.at(index.row()).toString();
}

bool TextListModel::removeRows(int row, int count, const QModelIndex& parent) {
  if (parent.isValid() || row < 0 || count < 0 || row + count > texts_.size()) return false;
  if (count == 0) return true;
  beginRemoveRows(QModelIndex(), row, row + count - 1);
  TextList kept;
  for (qsizetype i = 0; i < texts_.size(); ++i) {
    if (i < row || i >= row + count) kept.append(texts_.at(i));
  }
  texts_ = std::move(kept);
  endRemoveRows();
  return true;
}

}  // namespace quorvel
