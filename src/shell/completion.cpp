#include "shell/completion.h"

namespace quorvel {

Deadline DeadlineIn(std::chrono::milliseconds time) {
  if (time <= std::chrono::milliseconds::zero()) return std::nullopt;
  return std::chrono::steady_clock::now() + time;
}

void Completion::Finish() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (finished_) return;
  finished_ = true;
  finished_changed_.notify_all();
  // Under the lock, so that SetWake can promise a removed function is not running any more.
  if (wake_) wake_();
}

bool Completion::IsFinished() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return finished_;
}

bool Completion::WaitUntil(const Deadline& deadline) const {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!deadline) {
    finished_changed_.wait(lock, [this] { return finished_; });
    return true;
  }
  return finished_changed_.wait_until(lock, *deadline, [this] { return finished_; });
}

void Completion::SetWake(std::function<void()> wake) {
  std::lock_guard<std::mutex> lock(mutex_);
  wake_ = std::move(wake);
  if (finished_ && wake_) wake_();
}

}  // namespace quorvel
