// The main thread of a test: a thread that runs the loop of the default GLib main context, as
// the window shell's event loop does in the program. Tray icons are made, called back and
// destroyed on it. At most one per process at a time.
#pragma once

#include <glib.h>

#include <functional>
#include <future>
#include <thread>
#include <type_traits>
#include <utility>

namespace velto::tray::testing {

class MainLoopThread {
 public:
  MainLoopThread();
  MainLoopThread(const MainLoopThread&) = delete;
  MainLoopThread& operator=(const MainLoopThread&) = delete;
  // Stops the loop once the jobs already handed to it ran, and joins the thread.
  ~MainLoopThread();

  // Runs `job` on the loop's thread and waits for its value. Callable from any other thread.
  template <class F>
  std::invoke_result_t<F> run(F job) {
    using T = std::invoke_result_t<F>;
    std::promise<T> done;
    std::future<T> value = done.get_future();
    post([&job, &done] {
      if constexpr (std::is_void_v<T>) {
        job();
        done.set_value();
      } else {
        done.set_value(job());
      }
    });
    return value.get();
  }

 private:
  void post(std::move_only_function<void()> job);

  GMainLoop* loop_;
  std::thread thread_;
};

}  // namespace velto::tray::testing
