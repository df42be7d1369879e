// Bytes moved per chunk of one transfer and their running sum, for the progress sink. A chunk's
// count goes back to zero when it starts again, so the sum may go down. Safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace velto::drive {

class ChunkCounters {
 public:
  explicit ChunkCounters(std::size_t count) : counts_(count, 0) {}

  void reset(std::size_t i) {
    std::lock_guard lock(mutex_);
    sum_ -= counts_[i];
    counts_[i] = 0;
  }
  // Adds `n` to chunk `i` and returns the sum over every chunk.
  std::uint64_t add(std::size_t i, std::uint64_t n) {
    std::lock_guard lock(mutex_);
    counts_[i] += n;
    sum_ += n;
    return sum_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::uint64_t> counts_;  // guarded by mutex_
  std::uint64_t sum_ = 0;              // guarded by mutex_
};

}  // namespace velto::drive
