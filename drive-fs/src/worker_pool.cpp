/*
 * Runs posted jobs on threads started on demand, which share one State with the pool. Posting
 * queues a job, then starts a thread or wakes one; each thread takes jobs from the front until
 * stopping is set.
 */
#include "worker_pool.h"

#include <utility>

#include "drive-core/base/fatal.h"

namespace velto::sync::detail {

WorkerPool::WorkerPool(std::size_t threads)
    : max_threads_(threads), state_(std::make_shared<State>()) {}

WorkerPool::~WorkerPool() {
  std::deque<std::move_only_function<void()>> dropped;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    dropped.swap(state_->jobs);
  }
  state_->wake.notify_all();
  dropped.clear();  // outside the lock: a job may hold what takes locks when it goes
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(threads_mutex_);
    // Stopping is already set, so no later post can add a thread to the emptied list.
    threads.swap(threads_);
  }
  for (auto& thread : threads) {
    // A thread cannot join itself; detached, it still reaches the mutex through its own share of
    // State.
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
}

void WorkerPool::post(std::move_only_function<void()> job) {
  bool start = false;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping) return;
    state_->jobs.push_back(std::move(job));
    if (state_->idle == 0) {
      std::lock_guard threads(threads_mutex_);
      if (threads_.size() < max_threads_) {
        start = true;
        // The new thread needs no notify: its wait tests the queue before sleeping.
        threads_.emplace_back([state = state_] { run(state); });
      }
    }
  }
  if (!start) state_->wake.notify_one();
}

void WorkerPool::run(const std::shared_ptr<State>& state) {
  std::unique_lock lock(state->mutex);
  for (;;) {
    ++state->idle;
    state->wake.wait(lock, [&] { return state->stopping || !state->jobs.empty(); });
    --state->idle;
    if (state->stopping) return;
    auto job = std::move(state->jobs.front());
    state->jobs.pop_front();
    lock.unlock();
    try {
      job();
    } catch (...) {
      fatal("exception dans une tâche de téléchargement");
    }
    // The job goes before the lock is taken again: releasing what it holds may end the pool.
    job = nullptr;
    // With jobs queued, the next wait returns without sleeping, so a busy thread misses nothing.
    lock.lock();
  }
}

}  // namespace velto::sync::detail
