/*
 * Time here is a fixed start plus an offset that moves only through `advance` and `advance_to`,
 * while a wait for a deadline is a real inbox wait that a stop source can cut short. The engine's
 * thread parks by publishing, under the mutex, its deadline and a pointer to that stop source. The
 * test's calls change the offset or ask for a probe, then trigger the source so that the loop
 * looks again. Probes are numbered, and a park answers those asked before its last look at the
 * inbox.
 */
#include "drive-fs/testing/manual_engine_clock.h"

#include "platform/cloudfiles/testing/cloudfiles_fixture.h"

namespace velto::sync::testing {

using cloudfiles::testing::kPatience;

EngineClock::TimePoint ManualEngineClock::now() {
  std::lock_guard lock(mutex_);
  return start_ + offset_;
}

bool ManualEngineClock::inbox_first() {
  std::function<bool()> coin;
  {
    // Copied under the lock but called outside it, so a coin may itself call the clock without
    // locking the mutex twice.
    std::lock_guard lock(mutex_);
    coin = coin_;
  }
  return coin ? coin() : true;
}

Receiver::Received ManualEngineClock::look(Receiver& inbox) {
  auto received = inbox.receive_until(std::chrono::steady_clock::now());
  if (received.outcome == Receiver::Outcome::Command) {
    std::lock_guard lock(mutex_);
    ++commands_;
  }
  return received;
}

Receiver::Received ManualEngineClock::wait(Receiver& inbox, TimePoint deadline,
                                           std::stop_token stop) {
  bool first_park = true;
  for (;;) {
    // A probe asked before this look is answered by it: the inbox was empty after the probe.
    std::size_t asked = 0;
    {
      std::lock_guard lock(mutex_);
      asked = probes_asked_;
    }
    auto received = look(inbox);
    if (received.outcome != Receiver::Outcome::TimedOut) return received;
    if (stop.stop_requested()) return {.outcome = Receiver::Outcome::Stopped, .command = {}};

    std::stop_source wake;
    {
      // Checking the deadline, checking for probes and parking form one critical section. An
      // advance or a probe comes either before it and is seen here, or after it and finds
      // `parked_` set to wake.
      std::lock_guard lock(mutex_);
      const TimePoint now = start_ + offset_;
      if (now >= deadline) return {.outcome = Receiver::Outcome::TimedOut, .command = {}};
      if (probes_asked_ != asked) continue;  // a probe came after the look: look again
      parked_ = Park{.deadline = deadline, .wake = &wake};
      probes_answered_ = asked;
      // A wait woken and parked again by probes is recorded once, with its first distance.
      if (first_park) {
        parked_waits_.push_back(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
        first_park = false;
      }
    }
    changed_.notify_all();
    {
      std::stop_callback follow(stop, [&wake] { wake.request_stop(); });
      // The hour is real time, not this clock's; if it runs out, the loop just looks and parks
      // again.
      received = inbox.receive_until(std::chrono::steady_clock::now() + std::chrono::hours(1),
                                     wake.get_token());
      std::lock_guard lock(mutex_);
      // Cleared under the mutex before `wake` leaves scope, since the test's calls follow the
      // pointer to it under the same mutex.
      parked_.reset();
      if (received.outcome == Receiver::Outcome::Command) ++commands_;
    }
    changed_.notify_all();
    if (received.outcome == Receiver::Outcome::Command ||
        received.outcome == Receiver::Outcome::Closed) {
      return received;
    }
    // Woken by the test (an advance, a probe) or by the stop: look again.
  }
}

void ManualEngineClock::advance(std::chrono::milliseconds step) {
  std::lock_guard lock(mutex_);
  offset_ += step;
  if (parked_) parked_->wake->request_stop();
}

void ManualEngineClock::advance_to(TimePoint time) {
  std::lock_guard lock(mutex_);
  const TimePoint now = start_ + offset_;
  if (time <= now) return;
  offset_ += std::chrono::duration_cast<std::chrono::milliseconds>(time - now);
  if (parked_) parked_->wake->request_stop();
}

std::optional<EngineClock::TimePoint> ManualEngineClock::wait_until_parked() {
  std::unique_lock lock(mutex_);
  // With two probes asked so far, this one is number 3: the wait ends once the engine has read a
  // count of at least 3, found the inbox empty and parked.
  const std::size_t probe = ++probes_asked_;
  if (parked_) parked_->wake->request_stop();  // look at the inbox again
  if (!changed_.wait_for(lock, kPatience, [&] { return parked_ && probes_answered_ >= probe; })) {
    return std::nullopt;
  }
  return parked_->deadline;
}

std::vector<std::chrono::milliseconds> ManualEngineClock::parked_waits() {
  std::lock_guard lock(mutex_);
  return parked_waits_;
}

std::size_t ManualEngineClock::commands_taken() {
  std::lock_guard lock(mutex_);
  return commands_;
}

void ManualEngineClock::set_coin(std::function<bool()> coin) {
  std::lock_guard lock(mutex_);
  coin_ = std::move(coin);
}

}  // namespace velto::sync::testing
