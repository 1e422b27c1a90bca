#include "support/recorder_ui_services.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <memory>

namespace quorvel::testing {

void (*RecorderUiServices::default_key_poster)(const QList<PostedKey>&) = nullptr;
bool (*RecorderUiServices::default_waiter)(Completion&, const Deadline&) = nullptr;

void RecorderUiServices::ShowMessage(const QString& text, const QString& caption,
                                     MessageIcon icon) {
  RecordedMessage message{text, caption, icon, pointer_};
  messages.append(message);
  if (on_message) on_message(message);
}

void RecorderUiServices::SetPointer(Pointer pointer) {
  pointer_ = pointer;
  pointer_changes.append(pointer);
}

bool RecorderUiServices::ChooseSaveFile(const SaveFileRequest& request, QString* path) {
  save_requests.append(request);
  if (save_answers_.empty()) {
    ADD_FAILURE() << "a save-file dialog was opened that the test did not script: "
                  << request.title.toStdString();
    return false;
  }
  std::optional<QString> answer = save_answers_.front();
  save_answers_.pop_front();
  if (!answer) return false;
  *path = *answer;
  return true;
}

void RecorderUiServices::PostKeys(const QList<PostedKey>& keys) {
  posted_keys.append(keys);
  if (on_post_keys) {
    on_post_keys(keys);
    return;
  }
  // Window tests deliver them as the real service does (queued to the focus widget).
  if (default_key_poster) default_key_poster(keys);
}

void RecorderUiServices::ProcessPendingEvents() { QCoreApplication::processEvents(); }

bool RecorderUiServices::WaitUntilFinished(Completion& done, const Deadline& deadline) {
  waits.append(pointer_);
  if (default_waiter) return default_waiter(done, deadline);
  return done.WaitUntil(deadline);
}

void RecorderUiServices::EndProcess() { ++end_process_calls; }

void RecorderUiServices::SetCapsLock(bool on) { caps_lock_calls.append(on); }

void RecorderUiServices::ActivateUsEnglishLayout() { ++layout_calls; }

void RecorderUiServices::Clear() {
  messages.clear();
  save_requests.clear();
  pointer_changes.clear();
  posted_keys.clear();
  waits.clear();
  end_process_calls = 0;
  caps_lock_calls.clear();
  layout_calls = 0;
  save_answers_.clear();
}

RecorderUiServices& InstallRecorder() {
  auto recorder = std::make_unique<RecorderUiServices>();
  RecorderUiServices& ref = *recorder;
  InstallUiServices(std::move(recorder));
  return ref;
}

}  // namespace quorvel::testing
