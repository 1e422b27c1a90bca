#pragma once

// The end of a piece of work that runs on a thread of its own, as the thread waiting for it sees
// it: set once by the working thread, waited for by the other.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

namespace quorvel {

// When a wait gives up; nullopt means never.
using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// `time` from now; nullopt (no limit) for zero.
Deadline DeadlineIn(std::chrono::milliseconds time);

// Every member may be called from any thread.
class Completion {
 public:
  // Marks the work done (once; later calls do nothing) and runs the wake function, if any, on
  // this thread.
  void Finish();
  bool IsFinished() const;
  // Blocks until finished or the deadline has passed; true when finished.
  bool WaitUntil(const Deadline& deadline) const;
  // `wake` runs when the work is finished: from Finish, or here at once when it already is.
  // An empty function removes it; once SetWake returns, a wake function removed is never
  // called again, so it may refer to the caller's stack.
  void SetWake(std::function<void()> wake);

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable finished_changed_;
  bool finished_ = false;
  std::function<void()> wake_;
};

}  // namespace quorvel
