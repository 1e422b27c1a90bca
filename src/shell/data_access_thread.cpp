#include "shell/data_access_thread.h"

#include <condition_variable>
#include <mutex>

namespace quorvel {

struct CallThread::State {
  std::mutex mutex;
  std::condition_variable changed;
  std::function<void()> call;
  bool busy = false;
  bool stop = false;

  // Shared with the thread, which may outlive the object.
  static void Loop(const std::shared_ptr<State>& state) {
    for (;;) {
      std::function<void()> call;
      {
        std::unique_lock<std::mutex> lock(state->mutex);
        state->changed.wait(lock, [&] { return state->stop || state->call; });
        if (!state->call) return;
        call = std::move(state->call);
        state->call = nullptr;
        state->busy = true;
      }
      call();
      call = nullptr;  // what it owns goes here, on this thread
      std::lock_guard<std::mutex> lock(state->mutex);
      state->busy = false;
    }
  }
};

CallThread::CallThread()
    : state_(std::make_shared<State>()), thread_([state = state_] { State::Loop(state); }) {}

CallThread::~CallThread() {
  bool busy = false;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->stop = true;
    busy = state_->busy || state_->call;
  }
  state_->changed.notify_all();
  // A call that never returns must not hold up the caller.
  if (busy) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

void CallThread::Run(std::function<void()> call) {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->call = std::move(call);
  }
  state_->changed.notify_all();
}

}  // namespace quorvel
