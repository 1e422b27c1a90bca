#pragma once

// The thread on which a connection's driver calls run, so that the thread that asked for them
// can wait its own way and cancel at a deadline.

#include <functional>
#include <memory>
#include <thread>

namespace quorvel {

// Runs one call at a time on a thread of its own, started with the object.
class CallThread {
 public:
  CallThread();
  // Ends the thread. A thread still inside a call is left to finish it and end by itself; the
  // call must therefore own everything it touches.
  ~CallThread();
  CallThread(const CallThread&) = delete;
  CallThread& operator=(const CallThread&) = delete;

  // Hands the call to the thread; the previous one must have returned. The call is destroyed on
  // the thread once it has returned.
  void Run(std::function<void()> call);

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace quorvel
