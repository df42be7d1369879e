/*
 * Shares a boolean between one owner and its observers, who can sleep until it is set. Both sides
 * hold the same State, so observers stay usable after the owner is destroyed. Each set raises a
 * version, and an observer wakes when that version differs from the one it last saw.
 */
#include "drive-core/base/watched_bool.h"

#include <condition_variable>

namespace velto {

struct WatchedBool::Observer::State {
  mutable std::mutex mutex;
  std::condition_variable_any changed;
  bool value = false;
  std::uint64_t version = 0;  // one more for every `set`
  bool owner_gone = false;
  std::size_t waiting = 0;  // observers inside `wait_until`
};

WatchedBool::WatchedBool(bool initial) : state_(std::make_shared<Observer::State>()) {
  state_->value = initial;
}

WatchedBool::~WatchedBool() {
  {
    std::lock_guard lock(state_->mutex);
    // Set under the mutex, so an observer cannot miss it between testing its condition and going
    // to sleep.
    state_->owner_gone = true;
  }
  state_->changed.notify_all();
}

std::size_t WatchedBool::waiting_observers() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiting;
}

bool WatchedBool::get() const {
  std::lock_guard lock(state_->mutex);
  return state_->value;
}

void WatchedBool::set(bool value) {
  {
    std::lock_guard lock(state_->mutex);
    state_->value = value;
    // Raised even when the value stays the same, so setting true twice still counts as a change.
    ++state_->version;
  }
  state_->changed.notify_all();
}

WatchedBool::Observer WatchedBool::observe() const { return Observer(state_); }

WatchedBool::Observer::Observer(std::shared_ptr<State> state) : state_(std::move(state)) {
  std::lock_guard lock(state_->mutex);
  // Sets made before this point are not reported; the first wait looks only for later ones.
  seen_ = state_->version;
}

bool WatchedBool::Observer::value() const {
  std::lock_guard lock(state_->mutex);
  return state_->value;
}

bool WatchedBool::Observer::owner_gone() const {
  std::lock_guard lock(state_->mutex);
  return state_->owner_gone;
}

WatchedBool::Observer WatchedBool::Observer::fresh() const { return Observer(state_); }

WatchedBool::Wake WatchedBool::Observer::wait_for_change(std::stop_token stop,
                                                         std::chrono::milliseconds timeout) const {
  return wait_until(stop, std::chrono::steady_clock::now() + timeout);
}

WatchedBool::Wake WatchedBool::Observer::wait_for_change(std::stop_token stop) const {
  return wait_until(stop, std::nullopt);
}

WatchedBool::Wake WatchedBool::Observer::wait_until(
    std::stop_token stop, std::optional<std::chrono::steady_clock::time_point> deadline) const {
  std::unique_lock lock(state_->mutex);
  // Several sets between two waits merge into one wake: with seen_ at 3 and the version at 6, a
  // single Changed moves seen_ to 6.
  auto ready = [&] { return state_->version != seen_ || state_->owner_gone; };
  ++state_->waiting;
  bool woken = deadline ? state_->changed.wait_until(lock, stop, *deadline, ready)
                        : state_->changed.wait(lock, stop, ready);
  --state_->waiting;
  // The wait gives false only if the condition still does not hold, so a change that is already
  // there wins over a stop request.
  if (!woken) return stop.stop_requested() ? Wake::Stopped : Wake::TimedOut;
  // Tested before the owner's end, so a last set is reported as Changed first and OwnerGone
  // follows on the next wait.
  if (state_->version != seen_) {
    seen_ = state_->version;
    return Wake::Changed;
  }
  return Wake::OwnerGone;
}

bool wait_until_true(const WatchedBool::Observer& observer, std::stop_token stop) {
  // A separate observer leaves the caller's seen version untouched. Being made before the value is
  // read, it also catches a set that falls between the read and the wait.
  const WatchedBool::Observer own = observer.fresh();
  for (;;) {
    if (own.value()) return true;
    switch (own.wait_for_change(stop)) {
      case WatchedBool::Wake::Stopped:
        return false;
      case WatchedBool::Wake::OwnerGone:
        // The owner's end releases the waiter like a true value, even if the value is still false.
        return true;
      default:
        break;
    }
  }
}

}  // namespace velto
