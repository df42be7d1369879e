// A clock that moves only when the test moves it, so that tasks that sleep (the update task,
// the tray ticker, the connect loop) can be run step by step without waiting for real time.
//
//   ManualClock clock(1'700'000'000);
//   handle.spawn("tâche", [&](std::stop_token stop) { clock.sleep_for(60s, stop); ... });
//   ASSERT_TRUE(clock.wait_for_sleepers(1));   // the task sleeps now
//   clock.advance(60s);                        // and wakes
//
// A task that sleeps in a loop is stepped with the count of sleeps begun: once it began sleep
// n + 1, its pass n is over (`wait_for_sleeps_begun`).
//
// Any thread. Its one mutex is a leaf.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>

#include "app/clock.h"

namespace velto::app::testing {

class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::uint64_t unix_seconds = 1'700'000'000)
      : now_(std::chrono::seconds(unix_seconds)) {}

  std::uint64_t unix_now() override {
    std::lock_guard lock(mutex_);
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(now_).count());
  }

  // Returns once the clock has moved `duration` past the time of the call, or at `stop`.
  bool sleep_for(std::chrono::milliseconds duration, std::stop_token stop) override {
    std::unique_lock lock(mutex_);
    const auto until = now_ + duration;
    ++sleepers_;
    ++sleeps_begun_;
    changed_.notify_all();
    const bool slept = changed_.wait(lock, stop, [&] { return now_ >= until; });
    --sleepers_;
    changed_.notify_all();
    return slept;
  }

  // Moves the clock on; sleepers whose time has come wake.
  void advance(std::chrono::milliseconds by) {
    std::lock_guard lock(mutex_);
    now_ += by;
    changed_.notify_all();
  }
  // Sets the clock (it may go back); sleepers whose time has come wake.
  void set(std::uint64_t unix_seconds) {
    std::lock_guard lock(mutex_);
    now_ = std::chrono::seconds(unix_seconds);
    changed_.notify_all();
  }

  // Waits until at least `count` threads sleep on this clock; false when they do not within
  // `patience` of real time.
  bool wait_for_sleepers(std::size_t count,
                         std::chrono::milliseconds patience = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, patience, [&] { return sleepers_ >= count; });
  }

  [[nodiscard]] std::size_t sleepers() {
    std::lock_guard lock(mutex_);
    return sleepers_;
  }

  // Waits until `sleep_for` was called at least `count` times in all; false when it was not
  // within `patience` of real time.
  bool wait_for_sleeps_begun(std::uint64_t count,
                             std::chrono::milliseconds patience = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, patience, [&] { return sleeps_begun_ >= count; });
  }
  [[nodiscard]] std::uint64_t sleeps_begun() {
    std::lock_guard lock(mutex_);
    return sleeps_begun_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::chrono::milliseconds now_;   // guarded by mutex_; since 1970
  std::size_t sleepers_ = 0;        // guarded by mutex_
  std::uint64_t sleeps_begun_ = 0;  // guarded by mutex_
};

}  // namespace velto::app::testing
