// One permit and those waiting for it: threads that block until it comes (`acquire`) and
// callbacks that hold no thread (`when_free`). The session slot and the start permit of the
// session's turns are built on it (session_slot.h, session_turns.h).
//
// Any thread. The permit belongs to whoever acquired it, not to a thread: it may be given back
// on another. It is not re-entrant: a holder that asks again waits for ever.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <utility>

namespace velto::app {

class PermitQueue {
 public:
  PermitQueue() = default;
  PermitQueue(const PermitQueue&) = delete;
  PermitQueue& operator=(const PermitQueue&) = delete;

  // Waits for the permit; false when `stop` is requested before it comes.
  [[nodiscard]] bool acquire(const std::stop_token& stop) {
    std::unique_lock lock(mutex_);
    if (!free_.wait(lock, stop, [&] { return !held_; })) return false;
    held_ = true;
    return true;
  }

  // Takes the permit when it is free now.
  [[nodiscard]] bool try_acquire() {
    std::lock_guard lock(mutex_);
    if (held_) return false;
    held_ = true;
    return true;
  }

  // Runs `then` once it holds the permit, with no thread waiting for it: on this thread at once
  // when it is free now, else on the thread that gives it back, as it does so (`then` should
  // only pass its work on). Callbacks get the permit in the order they asked, before the
  // waiters of `acquire`.
  void when_free(std::move_only_function<void()> then) {
    {
      std::lock_guard lock(mutex_);
      if (held_) {
        queued_.push_back(std::move(then));
        return;
      }
      held_ = true;
    }
    then();
  }

  // Gives the permit back: to the first callback waiting, which runs here, else to whoever asks.
  void release() {
    std::move_only_function<void()> next;
    {
      std::lock_guard lock(mutex_);
      if (queued_.empty()) {
        held_ = false;
      } else {
        next = std::move(queued_.front());  // the permit passes on, still held
        queued_.pop_front();
      }
    }
    if (next) {
      next();
      return;
    }
    free_.notify_all();
  }

 private:
  std::mutex mutex_;  // a leaf, held only to take or give back the permit
  std::condition_variable_any free_;
  bool held_ = false;                                   // guarded by mutex_
  std::deque<std::move_only_function<void()>> queued_;  // guarded by mutex_
};

}  // namespace velto::app
