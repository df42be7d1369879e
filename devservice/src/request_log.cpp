/*
 * Keeps the logged requests in order of arrival and lets threads wait for more of them. One mutex
 * guards the entries; `append` adds under it, then wakes the waiters, which test their own
 * condition again. Readers get copies, so their results stay valid after `clear`.
 */
#include "devservice/request_log.h"

namespace velto::devservice {

void RequestLog::append(LoggedRequest entry) {
  {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  // Notified after the lock is released, so a woken thread can take it at once; all are woken
  // because their conditions differ.
  grown_.notify_all();
}

void RequestLog::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

std::vector<LoggedRequest> RequestLog::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

std::size_t RequestLog::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::vector<LoggedRequest> RequestLog::matching(std::string_view method,
                                                std::string_view path) const {
  PathPattern pattern(path);
  std::vector<LoggedRequest> out;
  std::lock_guard lock(mutex_);
  for (const auto& e : entries_) {
    if (e.method == method && pattern.match(e.path)) out.push_back(e);
  }
  return out;
}

bool RequestLog::wait_for_size(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The condition is tested before waiting, so a count already reached returns true at once; false
  // means the timeout passed first.
  return grown_.wait_for(lock, timeout, [&] { return entries_.size() >= count; });
}

bool RequestLog::wait_for_matching(std::string_view method, std::string_view path,
                                   std::size_t count, std::chrono::milliseconds timeout) const {
  PathPattern pattern(path);
  std::unique_lock lock(mutex_);
  return grown_.wait_for(lock, timeout, [&] {
    // Counted afresh at each wake-up, since `clear` may have emptied the log in between.
    std::size_t found = 0;
    for (const auto& e : entries_) {
      if (e.method == method && pattern.match(e.path)) ++found;
    }
    return found >= count;
  });
}

}  // namespace velto::devservice
