#include "shell/caption_frame.h"

#include <QPainter>

namespace quorvel {

CaptionFrame::CaptionFrame(QWidget* parent) : QGroupBox(parent) {}

CaptionFrame::CaptionFrame(const QString& caption, QWidget* parent) : QGroupBox(caption, parent) {}

void CaptionFrame::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const QFontMetrics metrics(font());
  const int line = metrics.height() / 2;
  // Etched: a shadow line with a light line just inside it.
  const QRect border = rect().adjusted(0, line, -2, -2);
  painter.setPen(palette().color(QPalette::Mid));
  painter.drawRect(border);
  painter.setPen(palette().color(QPalette::Light));
  painter.drawRect(border.translated(1, 1));

  if (title().isEmpty()) return;
  constexpr int kCaptionLeft = 8;
  constexpr int kCaptionPadding = 2;
  QRect caption(kCaptionLeft, 0, metrics.horizontalAdvance(title()) + 2 * kCaptionPadding,
                metrics.height());
  painter.fillRect(caption, palette().color(QPalette::Window));
  painter.setPen(
      palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::WindowText));
  painter.drawText(caption, Qt::AlignCenter | Qt::TextShowMnemonic, title());
}

}  // namespace quorvel
