#pragma once

// The one seam between the program and everything that waits for a person or changes the
// process: message boxes, the pointer, the save-file dialog, posted keys, process end and the
// keyboard. Production installs the Qt implementation; tests install recorders.

#include <QString>
#include <QStringList>
#include <memory>

namespace quorvel {

enum class MessageIcon { kNone, kStop, kExclamation, kInformation };

enum class Pointer { kDefault, kHourglass };

// What the platform save-file dialog is asked to show. The filter list is already parsed into
// (description, pattern) pairs; the first pair is selected when the dialog opens.
struct SaveFileRequest {
  QString initial_file_name;  // already trimmed and cut to 254 characters
  QString initial_folder;     // already trimmed; may be empty or name a file
  QString title;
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
