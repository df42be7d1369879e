// The program's clock: Unix seconds, the local time of day, and sleeps that end early when
// their task is stopped. The shell holds one (`SystemClock`); tests hand in a manual clock they
// move themselves (app/testing/manual_clock.h), so that nothing waits for real time.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <stop_token>
#include <string>

namespace velto::app {

class Clock {
 public:
  virtual ~Clock() = default;

  // Whole seconds since 1970-01-01 00:00:00 UTC; 0 for a time before. Any thread.
  [[nodiscard]] virtual std::uint64_t unix_now() = 0;

  // Waits until `duration` of this clock's time has passed, or until `stop` is requested,
  // whichever comes first. True when the whole time passed, false when stopped. Any thread;
  // holds no lock of the caller's.
  virtual bool sleep_for(std::chrono::milliseconds duration, std::stop_token stop) = 0;
};

// The system's clock.
class SystemClock final : public Clock {
 public:
  std::uint64_t unix_now() override;
  bool sleep_for(std::chrono::milliseconds duration, std::stop_token stop) override;
};

// The local civil time of `unix_seconds` in the time zone that TZ names at the time of the call
// (the system's zone when unset): a change of TZ is seen by the next call. Any thread.
std::tm local_time(std::uint64_t unix_seconds);

// The local time of day of `unix_seconds` as "HH:MM:SS" (00 to 23 hours), as in local_time,
// except that TZ is read when the second asked differs from this thread's last one: the many
// lines logged within one second neither look TZ up nor take the C library's time-zone lock, and
// a change of TZ shows from the next second on (at once when another call of this module saw
// it already). Any thread.
std::string local_clock_text(std::uint64_t unix_seconds);

}  // namespace velto::app
