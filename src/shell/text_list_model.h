#pragma once

// A drop-down list's entries from a TextList: the whole list handed over at once (one reset),
// each entry's text made only when a view asks for it.

#include <QAbstractListModel>

#include "shell/text_list.h"

namespace quorvel {

class TextListModel : public QAbstractListModel {
  Q_OBJECT

 public:
  using QAbstractListModel::QAbstractListModel;

  void SetTexts(TextList texts);
  const TextList& Texts() const { return texts_; }

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  // What QComboBox::clear and removeItem use.
  bool removeRows(int row, int count, const QModelIndex& parent = QModelIndex()) override;

 private:
  TextList texts_;
};

}  // namespace quorvel
