#pragma once

// The one seam between the program and everything that waits for a person or changes the
// process: message boxes, the pointer, the save-file dialog, posted keys, process end and the
// keyboard. Production installs the Qt implementation; tests install recorders.

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <memory>

#include "shell/completion.h"

namespace quorvel {

enum class MessageIcon { kNone, kStop, kExclamation, kInformation };

enum class Pointer { kDefault, kHourglass };

// What the platform save-file dialog is asked to show; ShowSaveFileDialog works every value out,
// so the dialog uses them as they are. The dialog is a save dialog that never asks about
// replacing a file, adds no extension and does not require the file or folder to exist.
struct SaveFileRequest {
  // The text the file-name field starts with: trimmed, at most 254 characters; may be empty.
  QString initial_file_name;
  // The caller's initial folder, trimmed; may be empty or name a file. For display and tests
  // only: the dialog opens in start_folder.
  QString initial_folder;
  // An absolute path of an existing folder: initial_folder when it is one, the folder of the
  // file it names, or the current folder when it is empty or missing.
  QString start_folder;
  QString title;
  // (description, pattern) pairs in order, never empty; the first is selected when the dialog
  // opens. A pattern may hold several globs separated by ';'.
  QList<QPair<QString, QString>> file_types;
};

// Keys that PostKeys queues for the focus widget.
enum class PostedKey { kHome, kShiftEnd };

class UiServices {
 public:
  virtual ~UiServices() = default;

  // Modal box with one OK button; returns when the user has closed it.
  virtual void ShowMessage(const QString& text, const QString& caption, MessageIcon icon) = 0;

  // One application-wide override pointer at most; setting the same pointer twice is harmless.
  virtual void SetPointer(Pointer pointer) = 0;
  virtual Pointer CurrentPointer() const = 0;

  // Returns true and fills *path when the user chose a file; false on cancel or failure.
  virtual bool ChooseSaveFile(const SaveFileRequest& request, QString* path) = 0;

  // Queues the keys for the widget that has the focus; they are processed after the current
  // handler returns.
  virtual void PostKeys(const QList<PostedKey>& keys) = 0;

  // Lets the user-interface thread handle the events that are waiting, once.
  virtual void ProcessPendingEvents() = 0;

  // Waits until `done` is finished (true) or the deadline has passed (false) while a server call
  // works on another thread. The windows keep painting and answering the desktop, but take no
  // keyboard or mouse input meanwhile: what is typed or clicked is dropped, not kept for later.
  virtual bool WaitUntilFinished(Completion& done, const Deadline& deadline) = 0;

  // Ends the process at once: no window closing handling runs. The recorder only records.
  virtual void EndProcess() = 0;

  // Caps Lock off (Num Lock kept) and the US English layout, where the platform allows it.
  virtual void SetCapsLock(bool on) = 0;
  virtual void ActivateUsEnglishLayout() = 0;
};

// The installed services. Never null after InstallUiServices; the program installs the Qt
// implementation in main(), tests install a recorder in their fixture.
UiServices& Ui();
void InstallUiServices(std::unique_ptr<UiServices> services);

}  // namespace quorvel
