#include "app/clock.h"

#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>

#include "drive-core/api/api_client.h"

namespace velto::app {
namespace {

// The TZ value the C library last read its zone from: localtime_r reads TZ once per process
// unless tzset is called again, so a change is applied here. Each tzset counts one generation.
std::mutex zone_mutex;
bool zone_known = false;               // guarded by zone_mutex
std::optional<std::string> zone_read;  // guarded by zone_mutex; none: TZ was unset
std::atomic<std::uint64_t> zone_generation{0};

// The TZ value this thread saw last, and the zone generation it saw it in: while both stay,
// the C library's zone is that value and the thread takes no lock.
struct ThreadZone {
  bool known = false;
  std::uint64_t generation = 0;
  std::optional<std::string> zone;
};
thread_local ThreadZone thread_zone;

// Makes the C library's zone follow TZ; true when nothing changed since this thread's last call.
bool follow_zone_variable() {
  const char* value = ::getenv("TZ");
  ThreadZone& seen = thread_zone;
  if (seen.known && seen.generation == zone_generation.load(std::memory_order_acquire) &&
      (value == nullptr ? !seen.zone : seen.zone && *seen.zone == value)) {
    return true;
  }
  std::optional<std::string> zone;
  if (value != nullptr) zone = value;
  std::uint64_t generation;
  {
    std::lock_guard lock(zone_mutex);
    if (!zone_known || zone_read != zone) {
      ::tzset();
      zone_read = zone;
      zone_known = true;
      zone_generation.fetch_add(1, std::memory_order_release);
    }
    generation = zone_generation.load(std::memory_order_relaxed);
  }
  seen = {true, generation, std::move(zone)};
  return false;
}

std::tm local_time_unchecked(std::uint64_t unix_seconds) {
  const auto time = static_cast<std::time_t>(unix_seconds);
  std::tm out{};
  ::localtime_r(&time, &out);
  return out;
}

// The text of the last second this thread asked, and the zone generation it was made in. The
// zone is looked up again only when the second changes: TZ is read at most once a second per
// thread, not once per line.
struct ClockTextCache {
  bool valid = false;
  std::uint64_t second = 0;
  std::uint64_t generation = 0;
  std::string text;
};
thread_local ClockTextCache clock_text_cache;

}  // namespace

std::uint64_t SystemClock::unix_now() { return api::unix_now(); }

bool SystemClock::sleep_for(std::chrono::milliseconds duration, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  woken.wait_for(lock, stop, duration, [] { return false; });
  return !stop.stop_requested();
}

std::tm local_time(std::uint64_t unix_seconds) {
  (void)follow_zone_variable();
  return local_time_unchecked(unix_seconds);
}

std::string local_clock_text(std::uint64_t unix_seconds) {
  ClockTextCache& cache = clock_text_cache;
  if (cache.valid && cache.second == unix_seconds &&
      cache.generation == zone_generation.load(std::memory_order_acquire)) {
    return cache.text;
  }
  (void)follow_zone_variable();
  const std::tm time = local_time_unchecked(unix_seconds);
  char text[16];
  const int length =
      std::snprintf(text, sizeof text, "%02d:%02d:%02d", time.tm_hour, time.tm_min, time.tm_sec);
  cache.valid = true;
  cache.second = unix_seconds;
  cache.generation = thread_zone.generation;
  cache.text.assign(text, length > 0 ? static_cast<std::size_t>(length) : 0);
  return cache.text;
}

}  // namespace velto::app
