// The session slot: at most one running session (`sync::ActiveSession`, the engine's handle)
// behind a lock with one permit. Unlike the other locks of the application state it may be
// held across blocking calls (reading the state database, stopping an engine), so waiting for
// it takes the waiter's stop token: a stopped task gives up the wait at once.
//
// A waiter need not hold a thread: `when_free` hands the permit to a callback once it is free,
// so the window's commands wait for it without taking a worker each (command_dispatcher.h).
//
// Any thread. The permit belongs to its `Guard`, not to a thread: a guard may be moved to and
// released on another thread. The slot is not re-entrant: a thread that holds the guard and
// asks again waits for ever.
#pragma once

#include <functional>
#include <optional>
#include <stop_token>
#include <utility>

#include "app/permit_queue.h"
#include "drive-fs/engine_interface.h"

namespace velto::app {

class SessionSlot {
 public:
  // The permit, and through it the slot's content. Releasing it (destroying it, or `release`)
  // lets the next waiter in.
  class Guard {
   public:
    Guard(Guard&& other) noexcept : slot_(std::exchange(other.slot_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        slot_ = std::exchange(other.slot_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }

    // The slot's content: a session, or none.
    std::optional<sync::ActiveSession>& operator*() const { return slot_->session_; }
    std::optional<sync::ActiveSession>* operator->() const { return &slot_->session_; }

    void release() {
      if (slot_ != nullptr) std::exchange(slot_, nullptr)->give_back();
    }

   private:
    friend class SessionSlot;
    explicit Guard(SessionSlot* slot) : slot_(slot) {}
    SessionSlot* slot_;  // null once released or moved from
  };

  SessionSlot() = default;
  SessionSlot(const SessionSlot&) = delete;
  SessionSlot& operator=(const SessionSlot&) = delete;

  // Waits for the permit; none when `stop` is requested before it comes.
  [[nodiscard]] std::optional<Guard> lock(const std::stop_token& stop = {}) {
    if (!permit_.acquire(stop)) return std::nullopt;
    return Guard(this);
  }

  // Hands the permit to `then` once it is free, with no thread waiting for it: on this thread
  // at once when it is free now, else on the thread that gives it back, as it does so (`then`
  // should only pass its work on, to a worker). Callbacks get the permit in the order they
  // asked, before the waiters of `lock`.
  void when_free(std::move_only_function<void(Guard)> then) {
    permit_.when_free([this, then = std::move(then)]() mutable { then(Guard(this)); });
  }

  // The permit when it is free now; none otherwise.
  [[nodiscard]] std::optional<Guard> try_lock() {
    if (!permit_.try_acquire()) return std::nullopt;
    return Guard(this);
  }

 private:
  void give_back() { permit_.release(); }

  PermitQueue permit_;
  std::optional<sync::ActiveSession> session_;  // reached only by the permit's holder
};

}  // namespace velto::app
