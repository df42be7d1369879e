// The clock of the local development service: the system clock, or a time that tests set and
// move, so that challenges, tokens and hand-offs can expire without waiting. Thread-safe.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>

namespace velto::devservice {

class ServiceClock {
 public:
  // Unix seconds: the time set by a test, else the system clock.
  [[nodiscard]] std::uint64_t now() const {
    const std::int64_t fixed = fixed_.load();
    if (fixed >= 0) return static_cast<std::uint64_t>(fixed);
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(
        std::max<std::int64_t>(0, std::chrono::floor<std::chrono::seconds>(since_epoch).count()));
  }

  // Freezes the clock at `unix_seconds`.
  void set(std::uint64_t unix_seconds) { fixed_.store(static_cast<std::int64_t>(unix_seconds)); }
  // Freezes the clock `seconds` after its current value.
  void advance(std::uint64_t seconds) { set(now() + seconds); }
  // Back to the system clock.
  void use_system() { fixed_.store(-1); }

 private:
  std::atomic<std::int64_t> fixed_{-1};  // -1: the system clock
};

}  // namespace velto::devservice
