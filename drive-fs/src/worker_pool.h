// A few threads of one owner that run posted jobs in the order they were posted, from a queue
// without bound: posting never blocks, whatever the jobs wait for.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace velto::sync::detail {

class WorkerPool {
 public:
  // At most `threads` threads, each started when a job finds no idle one.
  explicit WorkerPool(std::size_t threads);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  // Drops the jobs still queued and joins the threads once their running job returns. Called
  // from one of the pool's own threads (its job let the owner go), that thread is left to end
  // by itself.
  ~WorkerPool();

  // Any thread. The job runs on one of the pool's threads; it must not throw.
  void post(std::move_only_function<void()> job);

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::move_only_function<void()>> jobs;  // guarded by mutex
    std::size_t idle = 0;                              // guarded by mutex
    bool stopping = false;                             // guarded by mutex
  };
  static void run(const std::shared_ptr<State>& state);

  const std::size_t max_threads_;
  std::shared_ptr<State> state_;  // shared with the threads, which may outlive the pool
  std::mutex threads_mutex_;
  std::vector<std::thread> threads_;  // guarded by threads_mutex_
};

}  // namespace velto::sync::detail
