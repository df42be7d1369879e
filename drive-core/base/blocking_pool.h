// A small pool of threads for blocking work (the password derivation, file reads) with a bounded
// queue: `submit` waits while the queue is full, so a burst of work cannot pile up in memory.
// Jobs run in submission order on whichever thread is free. Thread-safe.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "drive-core/base/error.h"

namespace velto {

// The error of a job that ended without a result: dropped by a pool being destroyed, or
// abandoned by a waiter whose stop token was requested.
inline constexpr std::string_view kBackgroundTaskFailed = "background task failed";

// The join error: the error of a job that ended without a result.
inline Error background_task_error() { return Error(std::string(kBackgroundTaskFailed)); }

// The pending result of one job.
template <class T>
class PoolJob {
 public:
  // Waits for the job's value; none when the job was dropped or `stop` was requested first (the
  // job itself then still runs to its end, its value discarded): see `background_task_error`.
  std::optional<T> wait(std::stop_token stop = {}) {
    std::unique_lock lock(state_->mutex);
    state_->done_cv.wait(lock, stop, [&] { return state_->finished; });
    if (!state_->finished || !state_->value) return std::nullopt;
    return std::move(*state_->value);
  }

 private:
  friend class BlockingPool;
  struct State {
    std::mutex mutex;
    std::condition_variable_any done_cv;
    bool finished = false;
    std::optional<T> value;  // none when dropped
  };
  explicit PoolJob(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

class BlockingPool {
 public:
  BlockingPool(std::size_t threads, std::size_t queue_capacity);
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  // Drops the jobs still queued (their waiters get the join error), lets running jobs finish
  // and joins the threads.
  ~BlockingPool();

  // Queues `job`, waiting while the queue is full. The job must not throw.
  template <class F>
  PoolJob<std::invoke_result_t<F>> submit(F job) {
    using T = std::invoke_result_t<F>;
    auto state = std::make_shared<typename PoolJob<T>::State>();
    auto finish = [state](std::optional<T> value) {
      {
        std::lock_guard lock(state->mutex);
        state->value = std::move(value);
        state->finished = true;
      }
      state->done_cv.notify_all();
    };
    enqueue(Entry{.run = [job = std::move(job), finish]() mutable { finish(job()); },
                  .drop = [finish]() mutable { finish(std::nullopt); }});
    return PoolJob<T>(std::move(state));
  }

 private:
  struct Entry {
    std::move_only_function<void()> run;
    std::move_only_function<void()> drop;
  };
  void enqueue(Entry entry);
  void work();

  std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable has_work_;
  std::condition_variable has_room_;
  std::deque<Entry> queue_;  // guarded by mutex_
  bool stopping_ = false;    // guarded by mutex_
  std::vector<std::thread> threads_;
};

// The process's pool for blocking work: as many threads as cores (at least 2), 1,024 queued jobs.
BlockingPool& default_blocking_pool();

}  // namespace velto
