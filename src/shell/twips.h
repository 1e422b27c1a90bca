#pragma once

// Places and sizes are given in twips, 1440 to the inch, and become pixels at the screen's logical
// dots per inch, as text does: 15 twips a pixel at 96, 10 at 144 (a desktop that sets 144 with
// Qt's scaling off). With Qt's scaling on the logical value stays near 96 and Qt scales the
// pixels itself.

#include <QRect>

class QWidget;

namespace quorvel {

inline constexpr int kTwipsPerInch = 1440;

// The primary screen's logical dots per inch; 96 before there is a screen.
double ScreenLogicalDpi();
int TwipsToPixels(int twips);
QRect TwipsRect(int left, int top, int width, int height);
// Sets geometry (relative to the parent) from twips.
void PlaceInTwips(QWidget* widget, int left, int top, int width, int height);

}  // namespace quorvel
