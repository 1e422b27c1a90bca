#pragma once

// A frame drawn the classic way: a thin etched border whose top line runs through the middle of
// the caption. Qt's own styles put the caption above the border instead, which pushes the border
// into the first row of controls the pages place from the frame's outer corner.

#include <QGroupBox>

namespace quorvel {

class CaptionFrame : public QGroupBox {
 public:
  explicit CaptionFrame(QWidget* parent = nullptr);
  CaptionFrame(const QString& caption, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace quorvel
