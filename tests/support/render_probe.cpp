// Builds the three windows as the program does, on whatever desktop its environment describes
// (dots per inch, scaling, fonts, style), and tells what would not show whole: a caption wider or
// taller than the room its control gives it, a box or list too low for a line of text. Qt reads
// those settings once, at start, so the window tests run this as a child process per desktop.
//
// Prints "key value" lines about the desktop it saw, then one "clipped ..." line per fault; exits
// 0 when nothing is clipped.

#include <QApplication>
#include <QComboBox>
#include <QFontInfo>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QStyleOption>
#include <QTextStream>
#include <cstdio>

#include "databases/base_page.h"
#include "logins/user_page.h"
#include "shell/controls.h"
#include "shell/login_window.h"

namespace {

using quorvel::frmBase;
using quorvel::frmLogin;
using quorvel::frmUser;

// A path with an underscore and descenders: the line a box must show whole.
const QString kSampleText = QStringLiteral("Harvix_Data.MDF gjpqy");

QString Where(const QWidget* control) {
  QString where = control->objectName();
  const int index = quorvel::ControlIndex(control);
  if (index >= 0) where += QStringLiteral("(%1)").arg(index);
  return control->window()->objectName() + QLatin1Char('.') + where;
}

QString Caption(QString text) { return text.remove(QLatin1Char('&')); }

// "needs WxH, has WxH" when the text's line does not fit the room.
QString Shortfall(const QFontMetrics& metrics, const QString& text, const QRect& room,
                  bool whole_width) {
  const int width = whole_width ? metrics.horizontalAdvance(text) : 0;
  const int height = metrics.height();
  if (width <= room.width() && height <= room.height()) return QString();
  return QStringLiteral("needs %1x%2, has %3x%4")
      .arg(width)
      .arg(height)
      .arg(room.width())
      .arg(room.height());
}

QString LabelShortfall(const QLabel* label) {
  return Shortfall(label->fontMetrics(), Caption(label->text()), label->contentsRect(), true);
}

QString ButtonShortfall(const QPushButton* button) {
  QStyleOptionButton option;
  option.initFrom(button);
  option.text = button->text();
  const QRect room =
      button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button);
  return Shortfall(button->fontMetrics(), Caption(button->text()), room, true);
}

// CaptionFrame draws its caption from 8 pixels in, with 2 pixels on either side.
QString FrameShortfall(const QGroupBox* frame) {
  const QRect room(0, 0, frame->width() - 12, frame->height());
  return Shortfall(frame->fontMetrics(), Caption(frame->title()), room, true);
}

// What QLineEdit paints its line in: the style's contents, less the box's text margins.
QString BoxShortfall(const QLineEdit* box) {
  QStyleOptionFrame option;
  option.initFrom(box);
  option.lineWidth =
      box->hasFrame() ? box->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, box) : 0;
  option.state |= QStyle::State_Sunken;
  if (box->isReadOnly()) option.state |= QStyle::State_ReadOnly;
  const QRect room = box->style()
                         ->subElementRect(QStyle::SE_LineEditContents, &option, box)
                         .marginsRemoved(box->textMargins());
  return Shortfall(box->fontMetrics(), box->text(), room, false);
}

QString ListShortfall(const QComboBox* list) {
  QStyleOptionComboBox option;
  option.initFrom(list);
  option.editable = list->isEditable();
  option.currentText = list->currentText();
  const QRect room = list->style()->subControlRect(QStyle::CC_ComboBox, &option,
                                                   QStyle::SC_ComboBoxEditField, list);
  return Shortfall(list->fontMetrics(), list->currentText(), room, false);
}

QStringList Clipped(QWidget* window) {
  for (QLineEdit* box : window->findChildren<QLineEdit*>()) box->setText(kSampleText);
  for (QComboBox* list : window->findChildren<QComboBox*>()) {
    list->addItem(kSampleText);
    list->setCurrentIndex(list->count() - 1);
  }
  window->show();  // polished by the style in use, as on the screen
  QStringList clipped;
  for (QWidget* control : window->findChildren<QWidget*>()) {
    QString shortfall;
    if (auto* label = qobject_cast<QLabel*>(control)) {
      shortfall = LabelShortfall(label);
    } else if (auto* button = qobject_cast<QPushButton*>(control)) {
      shortfall = ButtonShortfall(button);
    } else if (auto* frame = qobject_cast<QGroupBox*>(control)) {
      shortfall = FrameShortfall(frame);
    } else if (auto* box = qobject_cast<QLineEdit*>(control)) {
      // The edit box inside a combo box is the list's; none of the lists is editable.
      if (qobject_cast<QComboBox*>(box->parentWidget())) continue;
      shortfall = BoxShortfall(box);
    } else if (auto* list = qobject_cast<QComboBox*>(control)) {
      shortfall = ListShortfall(list);
    }
    if (!shortfall.isEmpty()) clipped.append(Where(control) + QLatin1Char(' ') + shortfall);
  }
  window->hide();
  return clipped;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const QString desktop_window = QApplication::palette().color(QPalette::Window).name();
  quorvel::UseProgramLook();

  QTextStream out(stdout);
  const QScreen* screen = QGuiApplication::primaryScreen();
  out << "dpi " << screen->logicalDotsPerInch() << '\n';
  out << "pixel-ratio " << screen->devicePixelRatio() << '\n';
  out << "face " << QFontInfo(quorvel::ProgramFont()).family() << '\n';
  out << "style " << QApplication::style()->name() << '\n';
  out << "desktop-window " << desktop_window << '\n';
  out << "window " << QApplication::palette().color(QPalette::Window).name() << '\n';

  frmLogin login;
  frmBase base;
  frmUser user;
  out << "login-width " << login.width() << '\n';
  QStringList clipped = Clipped(&login) + Clipped(&base) + Clipped(&user);
  for (const QString& fault : clipped) out << "clipped " << fault << '\n';
  out.flush();
  return clipped.isEmpty() ? 0 : 1;
}
