// A watched boolean: one current value, changed by its owner, and any number of observers that
// wait for its next change. Every `set` wakes every observer, even when the value stays the
// same. An observer starts from the value current when it was made; when the owner is destroyed,
// observers that wait are told so and later waits return at once.
//
// Thread-safe: the owner and the observers may be used from any threads at once. The one mutex
// inside is held only to read or store the value; no callback runs under it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

namespace velto {

class WatchedBool {
 public:
  explicit WatchedBool(bool initial);
  WatchedBool(const WatchedBool&) = delete;
  WatchedBool& operator=(const WatchedBool&) = delete;
  // Tells every observer that the owner is gone.
  ~WatchedBool();

  [[nodiscard]] bool get() const;
  // Stores `value` and wakes every observer.
  void set(bool value);

  enum class Wake {
    Changed,    // `set` was called since the observer last looked
    TimedOut,   // the timeout passed first
    Stopped,    // the stop token was requested first
    OwnerGone,  // the owner was destroyed
  };

  class Observer {
   public:
    // The current value (the owner's last `set`, or its last value once it is gone).
    [[nodiscard]] bool value() const;
    // True once the owner has been destroyed: the value will never change again.
    [[nodiscard]] bool owner_gone() const;
    // Waits until `set` is called after the last change this observer has seen, then marks that
    // change as seen. A change already made since then returns at once.
    Wake wait_for_change(std::stop_token stop, std::chrono::milliseconds timeout) const;
    Wake wait_for_change(std::stop_token stop) const;
    // A new observer of the same value, starting from its current value.
    [[nodiscard]] Observer fresh() const;

   private:
    friend class WatchedBool;
    struct State;
    explicit Observer(std::shared_ptr<State> state);
    Wake wait_until(std::stop_token stop,
                    std::optional<std::chrono::steady_clock::time_point> deadline) const;
    std::shared_ptr<State> state_;
    mutable std::uint64_t seen_ = 0;
  };

  // An observer starting from the current value.
  [[nodiscard]] Observer observe() const;

  // How many observers wait in `wait_for_change` right now: tests wait for it to know that a
  // waiter is parked, instead of sleeping.
  [[nodiscard]] std::size_t waiting_observers() const;

 private:
  std::shared_ptr<Observer::State> state_;
};

// Returns true once the observed value is true (at once when it already is) or its owner is
// gone, false when `stop` is requested first. Waits on a fresh observer of the same value, so
// `observer` keeps the changes it has seen.
bool wait_until_true(const WatchedBool::Observer& observer, std::stop_token stop = {});

}  // namespace velto
