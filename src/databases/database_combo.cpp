#include "databases/database_combo.h"

#include <QComboBox>

#include "shell/ui_services.h"

namespace quorvel {

void FillDatabaseCombo(QComboBox* combo, ReselectRule rule) {
  Ui().SetPointer(Pointer::kHourglass);
  const QString reselect_name = ReselectName(rule, combo ? combo->currentText() : QString());
  if (combo) combo->clear();
  // Its error box, if any, has been shown; the list then shows what DatabaseNames holds.
  (void)LoadDatabaseList(QString());
  if (combo) {
    const ComboFill fill = PlanComboFill(DatabaseNames(), reselect_name);
    combo->addItems(fill.entries);
    combo->setCurrentIndex(fill.selected);
  }
  Ui().SetPointer(Pointer::kDefault);
}

}  // namespace quorvel
