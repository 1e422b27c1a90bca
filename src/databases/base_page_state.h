#pragma once

#include <QString>

namespace quorvel {

// The three paths the Base page keeps between clicks; lives from the first opening of the page
// to the end of the run, while the page's window is made anew at each opening.
struct BasePageState {
  QString ChosenPathMDF;
  QString ChosenPathLDF;
  QString ChosenFileBackup;
};
BasePageState& BasePage();
void ResetBasePageForTest();

}  // namespace quorvel
