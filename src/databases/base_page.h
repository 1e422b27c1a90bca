#pragma once

#include <QWidget>

#include "databases/base_page_state.h"

class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace quorvel {

// The Base page: attach, detach, check connection, backup and restore.
class frmBase : public QWidget {
  Q_OBJECT

 public:
  explicit frmBase(QWidget* parent = nullptr);
  ~frmBase() override;

  // The load sequence: place and size, FillDatabaseCombo, the three boxes from AppSettings.
  void Load();
};

}  // namespace quorvel
