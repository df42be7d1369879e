/*
 * Works out how long a transfer waits before its next attempt, and renews the session as an
 * attempt begins.
 */
#include "drive-core/drive/transfer_retry.h"

#include <algorithm>

#include "drive-core/drive/session.h"
#include "transfer_attempts.h"

namespace velto::drive {

std::chrono::milliseconds retry_delay(const api::ApiError& error, std::uint32_t attempt) {
  std::uint64_t seconds = 0;
  if (const auto* http = error.http(); http && http->retry_after) {
    seconds = *http->retry_after;
  } else {
    // Without a server-given wait, attempts 1, 2 and 4 give 1, 2 and 8 seconds before the cap.
    // Attempt 0 counts as 1, and shifting by 64 or more would be undefined.
    const std::uint32_t shift = attempt == 0 ? 0 : attempt - 1;
    seconds = shift >= 63 ? UINT64_MAX : (std::uint64_t{1} << shift);
  }
  const auto cap = static_cast<std::uint64_t>(kMaxRetryDelay.count());
  return std::chrono::seconds(std::min(seconds, cap));
}

std::expected<void, api::ApiError> attempt_session(const Drive& drive, std::stop_token stop) {
  if (auto session = ensure_session(drive, stop); !session) {
    return std::unexpected(api::ApiError::Other{session.error().chain_text()});
  }
  return {};
}

}  // namespace velto::drive
