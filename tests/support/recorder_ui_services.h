#pragma once

// Test implementation of the user-interface services: records every message, pointer change,
// posted key and process end; answers save-file dialogs from a script and fails the test on any
// dialog nobody scripted, so a test never hangs on a modal box.

#include <QList>
#include <QString>
#include <deque>
#include <functional>
#include <optional>

#include "shell/ui_services.h"

namespace quorvel::testing {

struct RecordedMessage {
  QString text;
  QString caption;
  MessageIcon icon = MessageIcon::kNone;
  Pointer pointer_while_shown = Pointer::kDefault;
};

class RecorderUiServices : public UiServices {
 public:
  void ShowMessage(const QString& text, const QString& caption, MessageIcon icon) override;
  void SetPointer(Pointer pointer) override;
  Pointer CurrentPointer() const override { return pointer_; }
  bool ChooseSaveFile(const SaveFileRequest& request, QString* path) override;
  void PostKeys(const QList<PostedKey>& keys) override;
  void ProcessPendingEvents() override;
  // Records the wait, then waits as default_waiter does, or simply blocks.
  bool WaitUntilFinished(Completion& done, const Deadline& deadline) override;
  void EndProcess() override;
  void SetCapsLock(bool on) override;
  void ActivateUsEnglishLayout() override;

  // Scripted answers for the next save-file dialogs, in order; nullopt means cancel.
  void QueueSaveFileAnswer(std::optional<QString> answer) { save_answers_.push_back(answer); }
  // Called while a message box is "open" (e.g. to look at the pointer or the focus).
  std::function<void(const RecordedMessage&)> on_message;
  // When set, PostKeys delivers the keys to this handler instead of default_key_poster.
  std::function<void(const QList<PostedKey>&)> on_post_keys;
  // Set by the window tests' main to the Qt service's own posting; null in core-only tests.
  static void (*default_key_poster)(const QList<PostedKey>&);
  // Set by the window tests' main to the Qt service's own wait; null in core-only tests.
  static bool (*default_waiter)(Completion&, const Deadline&);

  QList<RecordedMessage> messages;
  QList<SaveFileRequest> save_requests;
  QList<Pointer> pointer_changes;
  QList<QList<PostedKey>> posted_keys;
  // The pointer at the start of each wait for a server call.
  QList<Pointer> waits;
  int end_process_calls = 0;
  QList<bool> caps_lock_calls;
  int layout_calls = 0;

  void Clear();

 private:
  Pointer pointer_ = Pointer::kDefault;
  std::deque<std::optional<QString>> save_answers_;
};

// Installs a fresh recorder as the process's services and returns it (owned by the services
// slot; valid until the next install).
RecorderUiServices& InstallRecorder();

}  // namespace quorvel::testing
