#include "shell/combo_entries.h"

#include <QComboBox>
#include <QListView>

namespace quorvel {

TextListModel* ComboEntries(QComboBox* combo) {
  if (auto* model = qobject_cast<TextListModel*>(combo->model())) return model;
  auto* model = new TextListModel(combo);
  combo->setModel(model);
  if (auto* view = qobject_cast<QListView*>(combo->view())) view->setUniformItemSizes(true);
  return model;
}

}  // namespace quorvel
