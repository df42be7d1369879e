// An engine clock that a test moves: its time stands still until the test advances it, and the
// test learns when the engine has finished a turn and waits for its next deadline.
//
// The engine's thread calls the clock's `EngineClock` methods; the test's thread calls the rest.
// One mutex of its own, never held across the inbox's wait.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "drive-fs/engine_task.h"

namespace velto::sync::testing {

class ManualEngineClock final : public EngineClock {
 public:
  // --- The engine's side ---

  TimePoint now() override;
  // Commands as they are queued; `TimedOut` only once the test has advanced the clock to the
  // deadline; `Stopped` once `stop` is requested.
  Receiver::Received wait(Receiver& inbox, TimePoint deadline, std::stop_token stop) override;
  bool inbox_first() override;

  // --- The test's side ---

  // The clock's start: an arbitrary, fixed instant.
  [[nodiscard]] TimePoint start() const { return start_; }
  // Moves the clock forward and wakes a waiting engine to look at its deadline again.
  void advance(std::chrono::milliseconds step);
  // Moves the clock to `time`; nothing when it is there already.
  void advance_to(TimePoint time);
  // Waits (at most kPatience) until the engine is waiting for its deadline with nothing left in
  // its inbox: every command sent before the call has been handled, and the turn it ended
  // finished. The deadline it waits for; none when the engine did not get there in time.
  std::optional<TimePoint> wait_until_parked();
  // How far ahead of the clock's time each wait's deadline lay when the engine began it, in
  // order, for waits that did not end at once.
  [[nodiscard]] std::vector<std::chrono::milliseconds> parked_waits();
  // The number of commands the engine has taken from its inbox.
  [[nodiscard]] std::size_t commands_taken();
  // The coin of each turn whose deadline has passed (true: the inbox first, the default).
  void set_coin(std::function<bool()> coin);

 private:
  struct Park {
    TimePoint deadline;
    std::stop_source* wake = nullptr;
  };

  // Takes a queued command without waiting; counts it.
  Receiver::Received look(Receiver& inbox);

  const TimePoint start_ = TimePoint{} + std::chrono::hours(1'000);
  std::mutex mutex_;
  std::condition_variable changed_;
  std::chrono::milliseconds offset_{0};                  // guarded by mutex_
  std::optional<Park> parked_;                           // guarded by mutex_
  std::size_t probes_asked_ = 0;                         // guarded by mutex_
  std::size_t probes_answered_ = 0;                      // guarded by mutex_
  std::vector<std::chrono::milliseconds> parked_waits_;  // guarded by mutex_
  std::size_t commands_ = 0;                             // guarded by mutex_
  std::function<bool()> coin_;                           // guarded by mutex_
};

}  // namespace velto::sync::testing
