/*
 * Runs submitted tasks on detached threads that share one reference-counted state with the pool,
 * so a worker can still use the mutex and queue after the pool object is gone. submit queues a
 * task under the mutex, then wakes an idle worker or starts a new one.
 */
#include "callback_pool.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace velto::cloudfiles::detail {
namespace {
constexpr auto kIdleLifetime = std::chrono::seconds(30);
constexpr std::size_t kKeptIdle = 2;
}  // namespace

struct CallbackPool::Shared {
  std::mutex mutex;
  std::condition_variable work;
  std::deque<std::function<void()>> tasks;
  std::size_t idle = 0;
  bool stopping = false;
};

namespace {

void run_worker(std::shared_ptr<CallbackPool::Shared> shared) {
  std::unique_lock lock(shared->mutex);
  for (;;) {
    while (shared->tasks.empty()) {
      // Checked with the queue empty, so tasks queued before the pool's destruction still run.
      if (shared->stopping) return;
      ++shared->idle;
      bool woke = shared->work.wait_for(lock, kIdleLifetime,
                                        [&] { return !shared->tasks.empty() || shared->stopping; });
      --shared->idle;
      // This worker has already left the idle count: it ends after 30 seconds without work if two
      // others still wait.
      if (!woke && shared->tasks.empty() && shared->idle >= kKeptIdle) return;
    }
    auto task = std::move(shared->tasks.front());
    shared->tasks.pop_front();
    lock.unlock();
    task();
    // Destroys what the task captured while the mutex is free, since a destructor there may call
    // submit.
    task = nullptr;
    lock.lock();
  }
}

}  // namespace

CallbackPool::CallbackPool() : shared_(std::make_shared<Shared>()) {}

CallbackPool::~CallbackPool() {
  std::lock_guard lock(shared_->mutex);
  shared_->stopping = true;
  shared_->work.notify_all();
}

void CallbackPool::submit(std::function<void()> task) {
  std::lock_guard lock(shared_->mutex);
  shared_->tasks.push_back(std::move(task));
  // Every queued task needs a thread of its own now: start one unless an idle one is free.
  if (shared_->tasks.size() > shared_->idle) {
    std::thread(run_worker, shared_).detach();
  } else {
    shared_->work.notify_one();
  }
}

}  // namespace velto::cloudfiles::detail
