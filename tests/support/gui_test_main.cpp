// main() of the window tests: an offscreen QApplication that stays alive when windows close.
#include <gtest/gtest.h>

#include <QApplication>

#include "shell/qt_ui_services.h"
#include "support/recorder_ui_services.h"

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  ::testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  quorvel::testing::RecorderUiServices::default_key_poster = &quorvel::PostKeysToFocusWidget;
  quorvel::testing::RecorderUiServices::default_waiter = &quorvel::WaitWithWindowsAlive;
  quorvel::testing::InstallRecorder();
  return RUN_ALL_TESTS();
}
