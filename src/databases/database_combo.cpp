#include "databases/database_combo.h"

#include <QComboBox>

#include "shell/combo_entries.h"
#include "shell/ui_services.h"

namespace quorvel {

void FillDatabaseCombo(QComboBox* combo, ReselectRule rule) {
  Ui().SetPointer(Pointer::kHourglass);
  const QString reselect_name = ReselectName(rule, combo ? combo->currentText() : QString());
  // Emptying the model drops its share of the names at once.
  if (combo) ComboEntries(combo)->SetTexts(TextList());
  // Its error box, if any, has been shown; the list then shows what DatabaseNames holds.
  (void)LoadDatabaseList(QString());
  if (combo) {
    ComboFill fill = PlanComboFill(DatabaseNames(), reselect_name);
    ComboEntries(combo)->SetTexts(std::move(fill.entries));
    combo->setCurrentIndex(fill.selected);
  }
  Ui().SetPointer(Pointer::kDefault);
}

}  // namespace quorvel
