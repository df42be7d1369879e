#include "drive-core/drive/transfer_retry.h"

#include <algorithm>

namespace velto::drive {

std::chrono::milliseconds retry_delay(const api::ApiError& error, std::uint32_t attempt) {
  using std::chrono::milliseconds;
  const milliseconds cap = kMaxRetryDelay;
  std::uint64_t seconds = 0;
  if (const auto* http = error.http(); http && http->retry_after) {
    seconds = *http->retry_after;
  } else {
    const std::uint32_t shift = attempt == 0 ? 0 : attempt - 1;
    seconds = shift >= 63 ? UINT64_MAX : (std::uint64_t{1} << shift);
  }
  if (seconds >= static_cast<std::uint64_t>(kMaxRetryDelay.count())) return cap;
  return std::min(milliseconds(seconds * 1000), cap);
}

}  // namespace velto::drive
