#include <QApplication>

#include "shell/login_window.h"
#include "shell/qt_ui_services.h"

int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  quorvel::InstallUiServices(quorvel::MakeQtUiServices());
  quorvel::frmLogin login;
  login.Load();
  login.show();
  return app.exec();
}
