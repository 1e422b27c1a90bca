#include "shell/qt_ui_services.h"

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QFileDialog>
#include <QFileInfo>
#include <QIcon>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QThread>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "shell/keyboard.h"

namespace quorvel {
namespace {

constexpr int kMaxPathCharacters = 254;

QMessageBox::Icon ToQtIcon(MessageIcon icon) {
  switch (icon) {
    case MessageIcon::kStop:
      return QMessageBox::Critical;
    case MessageIcon::kExclamation:
      return QMessageBox::Warning;
    case MessageIcon::kInformation:
      return QMessageBox::Information;
    case MessageIcon::kNone:
      break;
  }
  return QMessageBox::NoIcon;
}

// Where the dialog starts: the folder itself, or the folder of a file path (the callers pass
// the text of a path box, which usually names a file).
QString StartFolder(const QString& initial_folder) {
  if (initial_folder.isEmpty()) return QString();
  const QFileInfo info(initial_folder);
  if (info.isDir()) return info.absoluteFilePath();
  const QFileInfo parent(info.absolutePath());
  return parent.isDir() ? parent.absoluteFilePath() : QString();
}

void SendKey(QWidget* target, Qt::Key key, Qt::KeyboardModifiers modifiers) {
  QKeyEvent press(QEvent::KeyPress, key, modifiers);
  QCoreApplication::sendEvent(target, &press);
  QKeyEvent release(QEvent::KeyRelease, key, modifiers);
  QCoreApplication::sendEvent(target, &release);
}

QWidget* FocusWidget() {
  if (QWidget* focus = QApplication::focusWidget()) return focus;
  QWidget* active = QApplication::activeWindow();
  return active ? active->focusWidget() : nullptr;
}

// Runs a box or dialog modally. It is never what keeps the program running: closing it while only
// the login window (which does not count) is up must not end the program. The window it came
// from has the keyboard again before the caller goes on, as for a box that window owned, so the
// caller may move the focus and select text there straight away.
int RunModal(QDialog& dialog) {
  dialog.setAttribute(Qt::WA_QuitOnClose, false);
  const QPointer<QWidget> owner = QApplication::activeWindow();
  const int result = dialog.exec();
  if (owner && owner->isVisible()) {
    QApplication::setActiveWindow(owner);
    owner->activateWindow();
  }
  return result;
}

// While a server call is under way: the user's keyboard and mouse input from the window system is
// dropped, and so is a request to close a window, which would take the page from under the
// handler that waits. Pointer moves pass (they act on nothing, and dropping them would leave hover
// highlights wrong afterwards), and so do the program's own posted keys.
class InputDropper : public QObject {
 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    switch (event->type()) {
      // Made from typed keys only, and not marked as coming from the system.
      case QEvent::Shortcut:
      case QEvent::ShortcutOverride:
        return true;
      case QEvent::KeyPress:
      case QEvent::KeyRelease:
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonRelease:
      case QEvent::MouseButtonDblClick:
      case QEvent::NonClientAreaMouseButtonPress:
      case QEvent::NonClientAreaMouseButtonRelease:
      case QEvent::NonClientAreaMouseButtonDblClick:
      case QEvent::Wheel:
      case QEvent::ContextMenu:
      case QEvent::TouchBegin:
      case QEvent::TouchUpdate:
      case QEvent::TouchEnd:
      case QEvent::TouchCancel:
      case QEvent::TabletPress:
      case QEvent::TabletRelease:
      case QEvent::InputMethod:
      case QEvent::DragEnter:
      case QEvent::DragMove:
      case QEvent::Drop:
        return event->spontaneous();
      case QEvent::Close:
        if (!event->spontaneous()) return false;
        event->ignore();
        return true;
      default:
        return QObject::eventFilter(watched, event);
    }
  }
};

// Room the window manager's frame and a margin take from the screen's height.
constexpr int kScreenMarginPixels = 96;

// The text cut where it must be for the box to be no taller than the screen it opens on, an
// ellipsis line then saying that there was more. The data layer keeps descriptions to a few
// lines, but a line may be long, and a box taller than the screen hides its OK button.
// QMessageBox fits itself to its text only while it is visible, so a twin that is never on
// screen is shown and measured.
QString TextWithinScreen(const QMessageBox& box, const QString& text) {
  // A few short lines fit any screen: no twin for them.
  if (text.size() <= 1000 && text.count(QLatin1Char('\n')) < 16) return text;
  const QWidget* owner = QApplication::activeWindow();
  const QScreen* screen = owner ? owner->screen() : QGuiApplication::primaryScreen();
  if (!screen) return text;
  const int room = screen->availableGeometry().height() - kScreenMarginPixels;
  // A fresh twin each time: a box that has been shown keeps some of the old text's wrapping.
  auto fits = [&](const QString& candidate) {
    QMessageBox twin;
    twin.setAttribute(Qt::WA_DontShowOnScreen);
    twin.setTextFormat(Qt::PlainText);
    twin.setIcon(box.icon());
    twin.setStandardButtons(QMessageBox::Ok);
    twin.setText(candidate);
    twin.show();
    return twin.height() <= room;
  };
  if (fits(text)) return text;
  const QString more = QStringLiteral("\n\u2026");
  // The longest beginning that fits, found by halving; no screen holds a box of more characters
  // than the upper bound.
  qsizetype low = 0;
  qsizetype high = std::min<qsizetype>(text.size(), 50'000);
  while (low < high) {
    const qsizetype middle = low + (high - low + 1) / 2;
    if (fits(text.left(middle) + more)) {
      low = middle;
    } else {
      high = middle - 1;
    }
  }
  // A cut at the end of a line reads better than one inside it.
  const qsizetype line_end = text.lastIndexOf(QLatin1Char('\n'), low);
  return text.left(line_end > low / 2 ? line_end : low) + more;
}

class QtUiServices : public UiServices {
 public:
  void ShowMessage(const QString& text, const QString& caption, MessageIcon icon) override {
    QMessageBox box;
    box.setWindowTitle(caption);
    box.setTextFormat(Qt::PlainText);
    box.setIcon(ToQtIcon(icon));
    box.setStandardButtons(QMessageBox::Ok);
    box.button(QMessageBox::Ok)->setIcon(QIcon());  // a plain OK button, whatever the style
    box.setText(
        TextWithinScreen(box, QString(text).replace(QLatin1String("\r\n"), QLatin1String("\n"))));
    RunModal(box);
  }

  void SetPointer(Pointer pointer) override {
    if (pointer == pointer_) return;
    if (pointer == Pointer::kHourglass) {
      QApplication::setOverrideCursor(Qt::WaitCursor);
    } else {
      QApplication::restoreOverrideCursor();
    }
    pointer_ = pointer;
  }

  Pointer CurrentPointer() const override { return pointer_; }

  bool ChooseSaveFile(const SaveFileRequest& request, QString* path) override {
    std::unique_ptr<QFileDialog> dialog = MakeSaveFileDialog(request);
    if (RunModal(*dialog) != QDialog::Accepted) return false;
    const std::optional<QString> chosen = ChosenSaveFilePath(*dialog);
    if (!chosen) return false;
    *path = *chosen;
    return true;
  }

  void PostKeys(const QList<PostedKey>& keys) override { PostKeysToFocusWidget(keys); }

  void ProcessPendingEvents() override { QCoreApplication::processEvents(); }

  bool WaitUntilFinished(Completion& done, const Deadline& deadline) override {
    return WaitWithWindowsAlive(done, deadline);
  }

  void EndProcess() override {
    PlatformGiveLayoutBack();
    std::fflush(nullptr);
    std::_Exit(0);
  }

  void SetCapsLock(bool on) override { PlatformSetCapsLock(on); }

  void ActivateUsEnglishLayout() override { PlatformActivateUsEnglishLayout(); }

 private:
  Pointer pointer_ = Pointer::kDefault;
};

}  // namespace

std::unique_ptr<UiServices> MakeQtUiServices() { return std::make_unique<QtUiServices>(); }

void PostKeysToFocusWidget(const QList<PostedKey>& keys) {
  // Typed keys go to whatever has the focus when they arrive; the widget focused now stands in
  // when no window is active at that moment.
  QPointer<QWidget> focused_now = FocusWidget();
  QMetaObject::invokeMethod(
      qApp,
      [keys, focused_now] {
        QWidget* target = FocusWidget();
        if (!target) target = focused_now;
        if (!target) return;
        QPointer<QWidget> guard = target;
        for (PostedKey key : keys) {
          if (!guard) return;
          if (key == PostedKey::kHome) {
            SendKey(guard, Qt::Key_Home, Qt::NoModifier);
          } else {
            SendKey(guard, Qt::Key_End, Qt::ShiftModifier);
          }
        }
      },
      Qt::QueuedConnection);
}

bool WaitWithWindowsAlive(Completion& done, const Deadline& deadline) {
  if (done.IsFinished()) return true;
  QCoreApplication* app = QCoreApplication::instance();
  if (!app || QThread::currentThread() != app->thread()) return done.WaitUntil(deadline);
  QEventLoop loop;
  InputDropper dropper;
  app->installEventFilter(&dropper);
  done.SetWake([&loop] { QMetaObject::invokeMethod(&loop, "quit", Qt::QueuedConnection); });
  QTimer deadline_timer;
  deadline_timer.setSingleShot(true);
  deadline_timer.setTimerType(Qt::PreciseTimer);
  QObject::connect(&deadline_timer, &QTimer::timeout, &loop, &QEventLoop::quit);
  bool loop_refused = false;
  while (!done.IsFinished()) {
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      deadline_timer.start(left);
    }
    // Anything but our own quit: the application is ending its loops, and a new one would
    // return at once.
    if (loop.exec() != 0) {
      loop_refused = true;
      break;
    }
  }
  done.SetWake(nullptr);
  app->removeEventFilter(&dropper);
  if (loop_refused) return done.WaitUntil(deadline);
  return done.IsFinished();
}

QString QtFilterPatterns(const QString& pattern) {
  QStringList patterns;
  for (const QString& part : pattern.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
    const QString trimmed = part.trimmed();
    if (trimmed.isEmpty()) continue;
    patterns.append(trimmed == QLatin1String("*.*") ? QStringLiteral("*") : trimmed);
  }
  return patterns.join(QLatin1Char(' '));
}

std::unique_ptr<QFileDialog> MakeSaveFileDialog(const SaveFileRequest& request) {
  auto dialog = std::make_unique<QFileDialog>();
  dialog->setOption(QFileDialog::DontUseNativeDialog, true);
  dialog->setOption(QFileDialog::DontConfirmOverwrite, true);
  dialog->setOption(QFileDialog::HideNameFilterDetails, true);
  dialog->setAcceptMode(QFileDialog::AcceptSave);
  dialog->setFileMode(QFileDialog::AnyFile);
  dialog->setDefaultSuffix(QString());
  dialog->setWindowTitle(request.title);
  QStringList filters;
  for (const auto& [description, pattern] : request.file_types) {
    filters.append(QStringLiteral("%1 (%2)").arg(description, QtFilterPatterns(pattern)));
  }
  if (!filters.isEmpty()) {
    dialog->setNameFilters(filters);
    dialog->selectNameFilter(filters.first());
  }
  const QString folder =
      request.start_folder.isEmpty() ? StartFolder(request.initial_folder) : request.start_folder;
  if (!folder.isEmpty()) dialog->setDirectory(folder);
  if (!request.initial_file_name.isEmpty()) dialog->selectFile(request.initial_file_name);
  return dialog;
}

std::optional<QString> ChosenSaveFilePath(const QFileDialog& dialog) {
  const QStringList files = dialog.selectedFiles();
  if (files.isEmpty()) return std::nullopt;
  const QString path = QDir::toNativeSeparators(files.first());
  if (path.isEmpty() || path.size() > kMaxPathCharacters) return std::nullopt;
  return path;
}

}  // namespace quorvel
