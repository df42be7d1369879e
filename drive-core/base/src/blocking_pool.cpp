/*
 * Runs queued entries on a fixed set of threads fed by a bounded queue. Producers wait while the
 * queue is full, and each worker that takes an entry frees a place for one of them. Once stopping
 * is set, an entry is dropped instead of run unless a worker already took it.
 */
#include "drive-core/base/blocking_pool.h"

#include <algorithm>

namespace velto {

BlockingPool::BlockingPool(std::size_t threads, std::size_t queue_capacity)
    : capacity_(std::max<std::size_t>(queue_capacity, 1)) {
  threads = std::max<std::size_t>(threads, 1);
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

BlockingPool::~BlockingPool() {
  std::deque<Entry> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Taken out under the lock, so workers find the queue empty and leave; dropping then happens
    // without holding the mutex.
    dropped.swap(queue_);
  }
  has_work_.notify_all();
  has_room_.notify_all();
  for (auto& entry : dropped) entry.drop();
  for (auto& thread : threads_) thread.join();
}

void BlockingPool::enqueue(Entry entry) {
  std::unique_lock lock(mutex_);
  has_room_.wait(lock, [&] { return stopping_ || queue_.size() < capacity_; });
  if (stopping_) {
    lock.unlock();
    entry.drop();
    return;
  }
  queue_.push_back(std::move(entry));
  lock.unlock();
  has_work_.notify_one();
}

void BlockingPool::work() {
  for (;;) {
    Entry entry;
    {
      std::unique_lock lock(mutex_);
      has_work_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping
      entry = std::move(queue_.front());
      queue_.pop_front();
    }
    has_room_.notify_one();
    // Runs outside the lock, so other workers and producers carry on meanwhile.
    entry.run();
  }
}

BlockingPool& default_blocking_pool() {
  static BlockingPool pool(std::max(2u, std::thread::hardware_concurrency()), 1024);
  return pool;
}

}  // namespace velto
