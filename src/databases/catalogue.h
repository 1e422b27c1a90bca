#pragma once

// What the program knows about the server's databases.

#include <QString>
#include <QStringList>
#include <optional>

#include "shell/text_list.h"

namespace quorvel {

// The names read at the last answered load; nullopt before the first one ("no bounds"). From
// the first answer on it holds at least one element.
std::optional<TextList>& DatabaseNames();
void ResetDatabaseNamesForTest();

// Runs "sp_databases", rebuilds DatabaseNames and answers whether the name is listed (the
// client-side LIKE filter); for the empty name, whether any row came back. A failure shows the
// standard error box and returns the answer held at that moment (false). DatabaseNames stays
// as it was when the statement fails, and keeps the names read so far when a row cannot be read.
bool LoadDatabaseList(const QString& name);

// Which entry a refill selects again.
enum class ReselectRule {
  kBasePage,  // the list's text; when empty, AppSettings().BaseName
  kUserPage,  // the list's text, also when empty
};

// The pure half of FillDatabaseCombo: the entries to show and the position to select (-1 when
// there is no entry), given the names and the name to select again. Exact comparison, the last
// match wins, position 0 otherwise.
struct ComboFill {
  TextList entries;  // shares the names' texts
  int selected = -1;
};
ComboFill PlanComboFill(const std::optional<TextList>& names, const QString& reselect_name);

// The name to select again under the rule, given the list's current text.
QString ReselectName(ReselectRule rule, const QString& current_text);

}  // namespace quorvel
