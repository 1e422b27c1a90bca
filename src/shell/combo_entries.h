#pragma once

// The entries of a drop-down list that may hold very many texts (databases, logins).

#include "shell/text_list_model.h"

class QComboBox;

namespace quorvel {

// The list's entries as a TextListModel, put in place at the first call: a refill hands over
// all texts at once (one model reset) instead of making an item a row. Its entries are laid out
// as equal in height, so that opening the list measures one entry rather than every one.
TextListModel* ComboEntries(QComboBox* combo);

}  // namespace quorvel
