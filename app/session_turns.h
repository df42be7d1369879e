// Which opening of a session may still keep it, and which results still belong to the session
// of the moment. Each sign-in (once its settings are saved) and each sign-out begins a new turn,
// and so does each change of the slot's session (a session stored, sign-out's take).
// An opening belongs to the turn it began in and stores its session only while that turn is the
// current one; an account refresh or a web hand-off keeps its result only while the turn it
// began in lasts. So whatever a sign-in or a sign-out overtook gives up what it got.
//
// Starting a sync root (its registration, its mount, its state database) and sign-out's undoing
// of one happen under the start permit, one holder at a time: no root is registered and no state
// database opened while a sign-out removes them, and a sign-out waits for a start under way to
// end (stored or given up) before it looks at the slot.
//
// A waiter need not hold a thread: `when_free` hands the permit to a callback once it is free,
// so the window's sign-in and sign-out wait for it without taking a worker.
//
// Any thread. Lock order: the permit, then the session slot, then `config`; the turn's own
// mutex is a leaf, and may be taken under any of the application state's locks.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "app/permit_queue.h"

namespace velto::app {

class SessionTurns {
 public:
  // The start permit. Releasing it (destroying it) lets the next waiter in. It belongs to its
  // object, not to a thread.
  class Permit {
   public:
    Permit(Permit&& other) noexcept : turns_(std::exchange(other.turns_, nullptr)) {}
    Permit& operator=(Permit&&) = delete;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() {
      if (turns_ != nullptr) turns_->give_back();
    }

   private:
    friend class SessionTurns;
    explicit Permit(SessionTurns* turns) : turns_(turns) {}
    SessionTurns* turns_;  // null once moved from
  };

  SessionTurns() = default;
  SessionTurns(const SessionTurns&) = delete;
  SessionTurns& operator=(const SessionTurns&) = delete;

  // The turn now; 0 before the first sign-in or sign-out.
  [[nodiscard]] std::uint64_t current() {
    std::lock_guard lock(mutex_);
    return turn_;
  }

  // Ends the current turn and gives the new one.
  std::uint64_t begin_turn() {
    std::lock_guard lock(mutex_);
    return ++turn_;
  }

  // Waits for the start permit; none when `stop` is requested before it comes.
  [[nodiscard]] std::optional<Permit> enter(const std::stop_token& stop = {}) {
    if (!permit_.acquire(stop)) return std::nullopt;
    return Permit(this);
  }

  // Hands the permit to `then` once it is free, with no thread waiting for it: on this thread
  // at once when it is free now, else on the thread that gives it back, as it does so (`then`
  // should only pass its work on). Callbacks get the permit in the order they asked, before the
  // waiters of `enter`.
  void when_free(std::move_only_function<void(Permit)> then) {
    permit_.when_free([this, then = std::move(then)]() mutable { then(Permit(this)); });
  }

 private:
  void give_back() { permit_.release(); }

  std::mutex mutex_;        // a leaf, held only to read or change the turn
  std::uint64_t turn_ = 0;  // guarded by mutex_
  PermitQueue permit_;
};

}  // namespace velto::app
