#include <QApplication>
#include <QIcon>
#include <cstdio>

#include "shell/command_line.h"
#include "shell/controls.h"
#include "shell/login_window.h"
#include "shell/qt_ui_services.h"

namespace {

// The program's icon: the pictures rendered at build time from the same SVG that is installed
// for menus and docks.
QIcon ProgramIcon() {
  QIcon icon;
  for (const int size : {QUORVEL_ICON_SIZES}) {
    icon.addFile(QStringLiteral(":/icons/%1.png").arg(size), QSize(size, size));
  }
  return icon;
}

}  // namespace

int main(int argc, char* argv[]) {
  // Answered before QApplication, which would need a display.
  if (const auto answer = quorvel::CommandLineAnswer(argc, argv)) {
    std::fputs(answer->c_str(), stdout);
    return 0;
  }
  QApplication app(argc, argv);
  QGuiApplication::setDesktopFileName(QStringLiteral(QUORVEL_DESKTOP_ID));
  quorvel::UseProgramLook();
  QApplication::setWindowIcon(ProgramIcon());
  quorvel::InstallUiServices(quorvel::MakeQtUiServices());
  quorvel::frmLogin login;
  login.Load();
  login.show();
  login.activateWindow();  // the start-up window takes the keyboard
  return app.exec();
}
