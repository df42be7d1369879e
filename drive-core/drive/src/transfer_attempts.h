// What every retried transfer request shares (the upload session, each chunk upload, each chunk
// download from the service): a fresh session at the start of each attempt, and the retry rule
// with the drive's waits.
#pragma once

#include <chrono>
#include <expected>
#include <stop_token>
#include <utility>

#include "drive-core/api/api_error.h"
#include "drive-core/drive/drive.h"
#include "drive-core/drive/transfer_retry.h"

namespace velto::drive {

// `ensure_session` for one attempt. A failed sign-in becomes `Other` with its long text, which
// the retry rule takes as final.
std::expected<void, api::ApiError> attempt_session(const Drive& drive, std::stop_token stop);

// `with_retry` over kRequestAttempts, waiting through `drive.retry_sleep`.
template <class Attempt>
auto with_transfer_retry(const Drive& drive, Attempt&& attempt, std::stop_token stop) {
  return with_retry(
      kRequestAttempts, std::forward<Attempt>(attempt),
      [&drive](std::chrono::milliseconds delay, std::stop_token s) {
        return drive.retry_sleep(delay, s);
      },
      stop);
}

}  // namespace velto::drive
