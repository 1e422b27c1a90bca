#include "shell/twips.h"

#include <QWidget>
#include <cmath>

namespace quorvel {

// 1440 twips an inch at 96 logical dots per inch; Qt scales logical pixels by the device pixel
// ratio itself, so the logical size is all a widget needs.
int TwipsToPixels(int twips) { return static_cast<int>(std::lround(twips / 15.0)); }

QRect TwipsRect(int left, int top, int width, int height) {
  return QRect(TwipsToPixels(left), TwipsToPixels(top), TwipsToPixels(width),
               TwipsToPixels(height));
}

void PlaceInTwips(QWidget* widget, int left, int top, int width, int height) {
  widget->setGeometry(TwipsRect(left, top, width, height));
}

QFont ProgramFont(double point_size, bool bold) {
  QFont font(QStringLiteral("Arial"));
  font.setStyleHint(QFont::SansSerif);
  font.setPointSizeF(point_size);
  font.setBold(bold);
  return font;
}

}  // namespace quorvel
