// Runs independent pieces of blocking work (system calls on many files) on a few threads.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

namespace velto::sync::detail {

// Calls `body(i)` once for every i in [0, count), on this thread and up to `threads` - 1 more,
// each taking the next index not yet taken; returns once every call has returned. `body` must
// not throw and must be safe to call from several threads at once for different indexes.
template <class Body>
void for_each_index_in_parallel(std::size_t count, std::size_t threads, const Body& body) {
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < count;) body(i);
  };
  std::vector<std::jthread> helpers;
  const std::size_t extra = std::min(threads, count) > 1 ? std::min(threads, count) - 1 : 0;
  helpers.reserve(extra);
  try {
    for (std::size_t t = 0; t < extra; ++t) helpers.emplace_back(work);
  } catch (const std::system_error&) {
    // No thread to be had: the ones started and this one do the work.
  }
  work();
}

}  // namespace velto::sync::detail
