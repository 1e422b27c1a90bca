#pragma once

#include "databases/catalogue.h"

class QComboBox;

namespace quorvel {

// Refills a page's cmbBase from the server and selects the entry the rule names; hourglass while
// it runs, the default pointer at its end whatever fails. The entries go in as one batch.
void FillDatabaseCombo(QComboBox* combo, ReselectRule rule);

}  // namespace quorvel
