#include "databases/database_combo.h"

#include <QComboBox>
#include <QStringListModel>

#include "shell/ui_services.h"

namespace quorvel {
namespace {

// The list's entries live in a string-list model, so a refill hands over all names at once
// (one model reset) instead of making an item per row: servers may list thousands.
QStringListModel* EntriesOf(QComboBox* combo) {
  if (auto* model = qobject_cast<QStringListModel*>(combo->model())) return model;
  auto* model = new QStringListModel(combo);
  combo->setModel(model);
  return model;
}

}  // namespace

void FillDatabaseCombo(QComboBox* combo, ReselectRule rule) {
  Ui().SetPointer(Pointer::kHourglass);
  const QString reselect_name = ReselectName(rule, combo ? combo->currentText() : QString());
  // Emptying the model drops its share of the names at once; removing rows would copy them.
  if (combo) EntriesOf(combo)->setStringList({});
  // Its error box, if any, has been shown; the list then shows what DatabaseNames holds.
  (void)LoadDatabaseList(QString());
  if (combo) {
    const ComboFill fill = PlanComboFill(DatabaseNames(), reselect_name);
    EntriesOf(combo)->setStringList(fill.entries);
    combo->setCurrentIndex(fill.selected);
  }
  Ui().SetPointer(Pointer::kDefault);
}

}  // namespace quorvel
