// The chunk buffers that the downloads of one drive hold together. Each download runs up to
// eight chunks ahead, about 20 MiB each; hundreds of files read at once would otherwise hold
// that much per file. A download takes its first buffer from the budget, waiting its turn when
// none is free; further buffers only when one is free at once (else it reuses its own). So at
// most `capacity` buffers exist at a time, as many downloads run at once at most, and a download
// that holds a buffer always moves on: the chunk it needs next is the first one it started.
//
// Threads: any; one mutex, a leaf, held only to count.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <stop_token>

namespace velto::drive {

// Buffers of all downloads together by default: about 160 MiB, what one download held alone.
inline constexpr std::size_t kDefaultChunkBuffers = 8;

class ChunkBudget {
 public:
  explicit ChunkBudget(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  ChunkBudget(const ChunkBudget&) = delete;
  ChunkBudget& operator=(const ChunkBudget&) = delete;

  // Waits for a free buffer and takes it; false when `stop` came first.
  [[nodiscard]] bool take(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    ++waiting_;
    const bool taken = freed_.wait(lock, stop, [&] { return in_use_ < capacity_; });
    --waiting_;
    if (taken) note_taken();
    return taken;
  }
  // Takes a free buffer when there is one and no download waits for its first.
  [[nodiscard]] bool try_take() {
    std::lock_guard lock(mutex_);
    if (in_use_ >= capacity_ || waiting_ > 0) return false;
    note_taken();
    return true;
  }
  // Gives `count` buffers back.
  void give_back(std::size_t count) {
    if (count == 0) return;
    {
      std::lock_guard lock(mutex_);
      in_use_ -= count;
    }
    freed_.notify_all();
  }

  [[nodiscard]] std::size_t capacity() const { return capacity_; }
  // For diagnostics and tests.
  [[nodiscard]] std::size_t in_use() const {
    std::lock_guard lock(mutex_);
    return in_use_;
  }
  [[nodiscard]] std::size_t most_in_use() const {
    std::lock_guard lock(mutex_);
    return most_in_use_;
  }
  [[nodiscard]] std::size_t waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_;
  }

 private:
  void note_taken() {
    ++in_use_;
    if (in_use_ > most_in_use_) most_in_use_ = in_use_;
  }

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable_any freed_;
  std::size_t in_use_ = 0;       // guarded by mutex_
  std::size_t most_in_use_ = 0;  // guarded by mutex_
  std::size_t waiting_ = 0;      // guarded by mutex_
};

}  // namespace velto::drive
