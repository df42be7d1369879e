// Background tasks on threads of their own, each handed a stop token, all stopped and waited
// for together: what an application handle's `spawn` runs on (app_handle.h).
//
// Any thread may spawn. A task that returns is joined at the next spawn or at the end; one
// that waits checks its token (every wait in the program takes one). An exception escaping a
// task ends the program (velto::fatal): a broken invariant never leaves a half-done task.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

namespace velto::app {

using Task = std::move_only_function<void(std::stop_token)>;

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // stop_and_join().
  ~TaskGroup();

  // Runs `task` on a new thread named `name` (its first 15 bytes, as the system shows it).
  // After `stop_and_join` the task still runs, with its token already stopped.
  void spawn(std::string name, Task task);

  // Requests every task's stop and waits until all have returned. Must not be called from one
  // of the group's tasks (a broken invariant).
  void stop_and_join();

 private:
  struct Running {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void join_finished();  // lock: mutex_

  std::stop_source stop_;
  std::mutex mutex_;            // held to add or reap tasks, never while a task runs under it
  std::list<Running> running_;  // guarded by mutex_
};

}  // namespace velto::app
