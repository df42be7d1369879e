// The retry rule of file content transfers (the upload session request, every chunk upload and
// every chunk download): run an attempt; when it fails in a way that may pass (`Network`, or a
// status of 500 or more, 429 or 408) wait and run a fresh attempt, up to `max_attempts`. The wait
// before attempt n + 1 is the answer's retry-after when it has one, else 2^(n-1) seconds, at most
// 30 seconds. The last error is returned unchanged. Nothing else in the system is retried here.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <stop_token>
#include <string>
#include <type_traits>

#include "drive-core/api/api_error.h"
#include "drive-core/api/request_sender.h"
#include "drive-core/drive/drive.h"

namespace velto::drive {

inline constexpr std::uint32_t kRequestAttempts = 5;
inline constexpr std::chrono::seconds kMaxRetryDelay{30};

// The wait after failed attempt number `attempt` (1 for the first).
std::chrono::milliseconds retry_delay(const api::ApiError& error, std::uint32_t attempt);

// `attempt` is called with no argument and returns std::expected<T, ApiError>; every call starts
// afresh. `sleep` does the waits. Once `stop` is requested no further attempt is made: the last
// error is returned, or `Network` "requête annulée" when the stop came during a wait.
template <class Attempt>
auto with_retry(std::uint32_t max_attempts, Attempt&& attempt, const RetrySleep& sleep,
                std::stop_token stop = {}) -> std::invoke_result_t<Attempt&> {
  for (std::uint32_t n = 1;; ++n) {
    auto outcome = attempt();
    if (outcome) return outcome;
    // A stopped attempt is not worth another.
    if (!api::is_retryable(outcome.error()) || n >= max_attempts || stop.stop_requested()) {
      return outcome;
    }
    if (!sleep(retry_delay(outcome.error(), n), stop)) {
      return std::unexpected(api::request_cancelled());
    }
  }
}

}  // namespace velto::drive
