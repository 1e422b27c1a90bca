#pragma once

#include <QString>
#include <memory>
#include <optional>

#include "shell/ui_services.h"

class QFileDialog;

namespace quorvel {

// The production services: QMessageBox, the override cursor, a non-native QFileDialog, key
// events queued to the focus widget, std::_Exit and the keyboard set-up of keyboard.h.
std::unique_ptr<UiServices> MakeQtUiServices();

// Queues the keys as key events to the widget that has the focus when they are delivered.
void PostKeysToFocusWidget(const QList<PostedKey>& keys);

// How WaitUntilFinished waits: an event loop that paints and answers the window system but drops
// the user's keyboard and mouse input, and requests to close a window, until `done` is finished
// or the deadline has passed (true when finished). Off the user-interface thread it just blocks.
bool WaitWithWindowsAlive(Completion& done, const Deadline& deadline);

// The save dialog that ChooseSaveFile shows, built but not shown: save mode, no question about
// replacing a file, no extension added, the file types with the first one selected.
std::unique_ptr<QFileDialog> MakeSaveFileDialog(const SaveFileRequest& request);
// The path an accepted dialog chose; nullopt when it is longer than the 254 characters a
// caller's buffer holds, which counts as a failed dialog.
std::optional<QString> ChosenSaveFilePath(const QFileDialog& dialog);
// A file-type pattern in the form QFileDialog filters with ("*.*" matches every name, as it
// does on Windows; ";" separates patterns).
QString QtFilterPatterns(const QString& pattern);

}  // namespace quorvel
