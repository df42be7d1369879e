/*
 * Joins an outer stop and a time limit into one token, a thread waiting out the limit.
 */
#include "request_deadline.h"

#include <condition_variable>
#include <mutex>

namespace velto::sync::detail {

RequestDeadline::RequestDeadline(std::stop_token outer, std::chrono::milliseconds limit) {
  forward_.emplace(std::move(outer), Forward{&source_});
  if (source_.stop_requested()) return;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  timer_ = std::jthread([this, deadline](std::stop_token ended) {
    std::mutex mutex;
    std::condition_variable_any never_notified;
    std::unique_lock lock(mutex);
    never_notified.wait_until(lock, ended, deadline, [] { return false; });
    // Woken by the destructor's stop, not by the time.
    if (ended.stop_requested()) return;
    // Set before the stop: code that sees the time-out's stop already finds `expired()` true.
    expired_.store(true);
    source_.request_stop();
  });
}

RequestDeadline::~RequestDeadline() = default;

}  // namespace velto::sync::detail
