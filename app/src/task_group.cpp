/*
 * Runs named tasks, each on its own thread, and joins them at the end. The threads share one stop
 * token, and each has a flag that tells spawn it can be joined without a long wait. Stopping is
 * cooperative: a task that ignores its token holds up the destructor until it returns.
 */
#include "app/task_group.h"

#include <pthread.h>

#include <atomic>
#include <exception>

#include "drive-core/base/fatal.h"

namespace velto::app {

TaskGroup::~TaskGroup() { stop_and_join(); }

// Needs mutex_ held by the caller, as in spawn.
void TaskGroup::join_finished() {
  for (auto it = running_.begin(); it != running_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = running_.erase(it);
    } else {
      ++it;
    }
  }
}

// The thread's name is cut to 15 bytes, because Linux allows 16 with the final NUL and refuses
// longer ones; the fatal messages keep the full name.
void TaskGroup::spawn(std::string name, Task task) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread thread(
      [name = std::move(name), task = std::move(task), done, stop = stop_.get_token()]() mutable {
        ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
        try {
          task(stop);
        } catch (const std::exception& e) {
          fatal("exception dans la tâche « " + name + " » : " + e.what());
        } catch (...) {
          fatal("exception dans la tâche « " + name + " »");
        }
        task = nullptr;  // what it holds goes before the task counts as done
        done->store(true);
      });
  std::lock_guard lock(mutex_);
  join_finished();
  running_.push_back({std::move(thread), std::move(done)});
}

void TaskGroup::stop_and_join() {
  stop_.request_stop();
  std::list<Running> all;
  {
    std::lock_guard lock(mutex_);
    // Taken out so that the joins run without the mutex: a task waiting for it inside spawn could
    // otherwise never end.
    all.swap(running_);
  }
  for (Running& task : all) {
    check_invariant(task.thread.get_id() != std::this_thread::get_id(),
                    "une tâche ne peut attendre la fin de son propre groupe");
    task.thread.join();
  }
}

}  // namespace velto::app
