#pragma once

#include <memory>

#include "shell/ui_services.h"

namespace quorvel {

// The production services: QMessageBox, the override cursor, a non-native QFileDialog,
// QCoreApplication::postEvent, std::_Exit and XKB.
std::unique_ptr<UiServices> MakeQtUiServices();

}  // namespace quorvel

namespace quorvel {

// Queues the keys as key events to the widget that has the focus when they are delivered.
void PostKeysToFocusWidget(const QList<PostedKey>& keys);

}  // namespace quorvel
