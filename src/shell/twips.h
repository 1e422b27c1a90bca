#pragma once

// Places and sizes are given in twips: 15 twips are one pixel at 96 dots per inch.

#include <QFont>
#include <QRect>

class QWidget;

namespace quorvel {

int TwipsToPixels(int twips);
QRect TwipsRect(int left, int top, int width, int height);
// Sets geometry (relative to the parent) from twips.
void PlaceInTwips(QWidget* widget, int left, int top, int width, int height);
// Arial (Liberation Sans stands in) at the given point size.
QFont ProgramFont(double point_size = 9.75, bool bold = false);

}  // namespace quorvel
