#include <QApplication>
#include <QIcon>
#include <QPainter>
#include <QPixmap>

#include "shell/controls.h"
#include "shell/login_window.h"
#include "shell/qt_ui_services.h"

namespace {

// The program's icon, drawn rather than shipped: a database drum, the same on every window.
QIcon ProgramIcon() {
  QIcon icon;
  for (const int size : {16, 32, 48}) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal margin = size / 8.0;
    const qreal width = size - 2 * margin;
    const qreal lid = size / 4.0;
    const QRectF body(margin, margin + lid / 2, width, size - 2 * margin - lid);
    painter.setPen(QPen(QColor(20, 50, 110), size / 16.0));
    painter.setBrush(QColor(60, 110, 190));
    painter.drawRect(body);
    painter.drawEllipse(QRectF(margin, body.bottom() - lid / 2, width, lid));
    painter.setPen(Qt::NoPen);
    painter.drawRect(body.adjusted(size / 32.0, 0, -size / 32.0, 0));
    painter.setPen(QPen(QColor(20, 50, 110), size / 16.0));
    painter.setBrush(QColor(140, 180, 235));
    painter.drawEllipse(QRectF(margin, margin, width, lid));
    painter.end();
    icon.addPixmap(pixmap);
  }
  return icon;
}

}  // namespace

int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  quorvel::UseProgramLook();
  QApplication::setWindowIcon(ProgramIcon());
  quorvel::InstallUiServices(quorvel::MakeQtUiServices());
  quorvel::frmLogin login;
  login.Load();
  login.show();
  login.activateWindow();  // the start-up window takes the keyboard
  return app.exec();
}
