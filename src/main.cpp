#include <QApplication>

#include "shell/login_window.h"
#include "shell/qt_ui_services.h"
#include "shell/twips.h"

int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  QApplication::setFont(quorvel::ProgramFont());  // message boxes and dialogs too
  quorvel::InstallUiServices(quorvel::MakeQtUiServices());
  quorvel::frmLogin login;
  login.Load();
  login.show();
  return app.exec();
}
