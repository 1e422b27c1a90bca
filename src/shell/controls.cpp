#include "shell/controls.h"

#include <QApplication>
#include <QComboBox>
#include <QFontMetricsF>
#include <QHash>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QPushButton>
#include <QStyle>
#include <algorithm>
#include <cmath>

#include "shell/caption_frame.h"
#include "shell/twips.h"

namespace quorvel {
namespace {

// Running text is measured by the lower-case alphabet. Arial's advances for it, in ems (its
// 2048 units to the em; Liberation Sans has the same).
constexpr char kWidthSample[] = "abcdefghijklmnopqrstuvwxyz";
constexpr double kArialSampleEms = 26067.0 / 2048;
constexpr double kArialBoldSampleEms = 28677.0 / 2048;
// A face so wide that it would need more than this is left a little wide rather than unreadable.
constexpr int kNarrowestStretch = 70;

QFont ArialRequest(double points, bool bold) {
  QFont font(QStringLiteral("Arial"));
  font.setStyleHint(QFont::SansSerif);
  font.setPointSizeF(points);
  font.setBold(bold);
  return font;
}

// The stretch in percent at which the face that stands in for Arial is no wider than Arial: 100
// for Arial itself and its metric twins. Measured at the size in use, since a face's advances are
// rounded to whole pixels there.
int StretchToArialWidth(double points, bool bold) {
  QFont font = ArialRequest(points, bold);
  const double em_pixels = points * ScreenLogicalDpi() / 72.0;
  const double arial_width = (bold ? kArialBoldSampleEms : kArialSampleEms) * em_pixels;
  int stretch = 100;
  for (int attempt = 0; attempt < 4; ++attempt) {
    const double width = QFontMetricsF(font).horizontalAdvance(QLatin1String(kWidthSample));
    // Half a pixel over the whole alphabet is rounding, not a wider face.
    if (width <= arial_width + 0.5 || stretch == kNarrowestStretch) break;
    stretch = std::clamp(static_cast<int>(std::floor(stretch * arial_width / width)),
                         kNarrowestStretch, stretch - 1);
    font.setStretch(stretch);
  }
  return stretch;
}

// The same colours, each marked as chosen, so that a change of style keeps them.
QPalette ChosenColours(const QPalette& colours) {
  QPalette chosen;
  for (int group = 0; group < QPalette::NColorGroups; ++group) {
    for (int role = 0; role < QPalette::NColorRoles; ++role) {
      if (role == QPalette::NoRole) continue;
      const auto g = static_cast<QPalette::ColorGroup>(group);
      const auto r = static_cast<QPalette::ColorRole>(role);
      chosen.setBrush(g, r, colours.brush(g, r));
    }
  }
  return chosen;
}

template <typename T>
T* Place(T* control, const char* name, int left, int top, int width, int height,
         const QFont& font) {
  control->setObjectName(QLatin1String(name));
  control->setFont(font);
  PlaceInTwips(control, left, top, width, height);
  return control;
}

}  // namespace

QFont ProgramFont(double points, bool bold) {
  // Worked out once a size: the fonts of a run do not change.
  static QHash<QPair<double, bool>, int> stretches;
  const QPair<double, bool> key(points, bold);
  auto found = stretches.constFind(key);
  if (found == stretches.constEnd())
    found = stretches.insert(key, StretchToArialWidth(points, bold));
  QFont font = ArialRequest(points, bold);
  if (*found != 100) font.setStretch(*found);
  return font;
}

void UseProgramLook() {
  if (QApplication::style()->name().compare(QLatin1String("fusion"), Qt::CaseInsensitive) != 0) {
    const QPalette desktop = QApplication::palette();
    QApplication::setStyle(QStringLiteral("Fusion"));
    QApplication::setPalette(ChosenColours(desktop));
  }
  QApplication::setFont(ProgramFont());
}

void SetControlIndex(QObject* control, int index) {
  control->setProperty(kControlIndexProperty, index);
}

int ControlIndex(const QObject* control) {
  const QVariant index = control->property(kControlIndexProperty);
  return index.isValid() ? index.toInt() : -1;
}

QLabel* MakeLabel(QWidget* parent, const char* name, const QString& caption, int left, int top,
                  int width, int height, const QFont& font, Qt::Alignment alignment) {
  auto* label = Place(new QLabel(caption, parent), name, left, top, width, height, font);
  label->setAlignment(alignment);
  return label;
}

QLineEdit* MakeTextBox(QWidget* parent, const char* name, int left, int top, int width, int height,
                       const QFont& font) {
  return Place(new QLineEdit(parent), name, left, top, width, height, font);
}

QComboBox* MakeList(QWidget* parent, const char* name, int left, int top, int width, int height,
                    const QFont& font) {
  auto* list = Place(new QComboBox(parent), name, left, top, width, height, font);
  list->setEditable(false);
  return list;
}

QPushButton* MakeButton(QWidget* parent, const char* name, const QString& caption, int left,
                        int top, int width, int height, const QFont& font) {
  auto* button = Place(new QPushButton(caption, parent), name, left, top, width, height, font);
  // Outside a dialog no button is the default one; this only lets Enter press the focused one.
  button->setAutoDefault(true);
  return button;
}

QGroupBox* MakeFrame(QWidget* parent, const char* name, const QString& caption, int left, int top,
                     int width, int height, const QFont& font) {
  return Place(new CaptionFrame(caption, parent), name, left, top, width, height, font);
}

void ShowAsStars(QLineEdit* box) {
  box->setEchoMode(QLineEdit::Password);
  box->setStyleSheet(QStringLiteral("QLineEdit { lineedit-password-character: 42; }"));  // '*'
}

}  // namespace quorvel
