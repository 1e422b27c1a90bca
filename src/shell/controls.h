#pragma once

// How the windows build their controls: each one at its place in twips (relative to its parent),
// named after its layout row, in the font the layout gives it. The windows' own code only adds
// what is particular to a control (a maximum length, a mask, a handler).

#include <QFont>
#include <QString>

class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QObject;
class QPushButton;
class QWidget;

namespace quorvel {

// Font sizes of the windows, in points.
inline constexpr double kWindowPoints = 9.75;    // every window, and most of its controls
inline constexpr double kSmallPoints = 9.0;      // three Base page buttons and its Backup frame
inline constexpr double kHeadingPoints = 14.25;  // the heading of a page

// Arial, which Liberation Sans stands in for. A face of other widths (DejaVu Sans where
// Liberation is missing) is narrowed to Arial's, so captions sized for Arial fit whole.
QFont ProgramFont(double points = kWindowPoints, bool bold = false);

// The program's look, set once before the first window: the Fusion style, whose boxes leave room
// for a whole line of text at the layout's heights, in the colours of the desktop's own style
// (a dark desktop stays dark), and ProgramFont for message boxes and dialogs.
void UseProgramLook();

// The members of a control array share one objectName and carry their position in it under this
// property.
inline constexpr char kControlIndexProperty[] = "Index";
void SetControlIndex(QObject* control, int index);
// -1 for a control that belongs to no array.
int ControlIndex(const QObject* control);

// Left-aligned caption, drawn from the top as the layouts place them unless told otherwise.
QLabel* MakeLabel(QWidget* parent, const char* name, const QString& caption, int left, int top,
                  int width, int height, const QFont& font,
                  Qt::Alignment alignment = Qt::AlignLeft | Qt::AlignTop);
QLineEdit* MakeTextBox(QWidget* parent, const char* name, int left, int top, int width, int height,
                       const QFont& font);
// A drop-down list the user picks from and cannot type into.
QComboBox* MakeList(QWidget* parent, const char* name, int left, int top, int width, int height,
                    const QFont& font);
// Enter presses the button while it has the focus, as Space does; it is never a default button.
QPushButton* MakeButton(QWidget* parent, const char* name, const QString& caption, int left,
                        int top, int width, int height, const QFont& font);
// A frame whose border runs through the middle of its caption (CaptionFrame).
QGroupBox* MakeFrame(QWidget* parent, const char* name, const QString& caption, int left, int top,
                     int width, int height, const QFont& font);

// Every character of the box shown as "*".
void ShowAsStars(QLineEdit* box);

}  // namespace quorvel
