// An application handle for tests and benchmarks, with no window: it counts the events
// "changed", keeps the tooltips it was given, the window calls and the names of the tasks it
// spawned in order, and runs spawned tasks on a group it stops when it goes. Its tray is empty
// until a test (or the tray setup) puts an icon in; the tooltips go to that icon too.
//
//   auto app = RecordingAppHandle::make();          // empty settings, a manual clock
//   log_activity(*app, "connecté : demo");
//   EXPECT_EQ(app->changed(), 1u);
//
// A test that puts an icon of the real tray in takes it out again on the main loop's thread.
//
// Every member may be called from any thread. Counting "changed" takes no lock (one counter
// per thread stripe), so the handle adds little to the cost of the calls it records.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_handle.h"
#include "app/status.h"
#include "app/testing/manual_clock.h"

namespace velto::app::testing {

class RecordingAppHandle final : public AppHandle {
 public:
  enum class WindowCall { Show, Unminimize, Focus, Hide };

  // The last tooltips kept; older ones are forgotten (a benchmark sets millions).
  static constexpr std::size_t kKeptTooltips = 1000;

  RecordingAppHandle(std::shared_ptr<AppState> state, std::shared_ptr<Clock> clock)
      : state_(std::move(state)), clock_(std::move(clock)) {}
  ~RecordingAppHandle() override { tasks_.stop_and_join(); }

  // A handle over a new state made from `config` with `clock`.
  static std::shared_ptr<RecordingAppHandle> make(
      Config config = {}, std::shared_ptr<Clock> clock = std::make_shared<ManualClock>()) {
    auto state = new_app_state(std::move(config), clock);
    return std::make_shared<RecordingAppHandle>(std::move(state), std::move(clock));
  }

  const std::shared_ptr<AppState>& state() override { return state_; }
  Clock& clock() override { return *clock_; }

  void emit_changed() override {
    stripe().count.fetch_add(1);
    if (waiters_.load() > 0) {
      std::lock_guard lock(mutex_);
      event_.notify_all();
    }
  }

  // Sets and keeps the tooltip at once, for the text given.
  void set_tray_status(std::string_view status_text) override {
    std::string text = tooltip_text(status_text);
    if (tray_.has_icon()) tray_.set_tooltip(text);
    std::lock_guard lock(mutex_);
    tooltips_.push_back(std::move(text));
    if (tooltips_.size() > kKeptTooltips) tooltips_.pop_front();
    event_.notify_all();
  }

  ShellTray& tray() override { return tray_; }

  void show_window() override { record(WindowCall::Show); }
  void unminimize_window() override { record(WindowCall::Unminimize); }
  void focus_window() override { record(WindowCall::Focus); }
  void hide_window() override { record(WindowCall::Hide); }

  void spawn(std::string name, Task task) override {
    {
      std::lock_guard lock(mutex_);
      spawned_.push_back(name);
    }
    tasks_.spawn(std::move(name), std::move(task));
  }

  // --- What was recorded ---

  // The events "changed" sent so far.
  [[nodiscard]] std::uint64_t changed() const {
    std::uint64_t sum = 0;
    for (const Stripe& s : stripes_) sum += s.count.load();
    return sum;
  }
  // Waits until at least `count` events "changed" were sent; false when they were not within
  // `patience`.
  bool wait_for_changed(std::uint64_t count,
                        std::chrono::milliseconds patience = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    waiters_.fetch_add(1);
    const bool reached = event_.wait_for(lock, patience, [&] { return changed() >= count; });
    waiters_.fetch_sub(1);
    return reached;
  }

  [[nodiscard]] std::vector<std::string> tooltips() {
    std::lock_guard lock(mutex_);
    return {tooltips_.begin(), tooltips_.end()};
  }
  [[nodiscard]] std::vector<WindowCall> window_calls() {
    std::lock_guard lock(mutex_);
    return window_calls_;
  }
  // The names of the tasks spawned so far, in order.
  [[nodiscard]] std::vector<std::string> spawned() {
    std::lock_guard lock(mutex_);
    return spawned_;
  }

  // Stops and waits for the spawned tasks (the handle does it when it goes).
  void stop_tasks() { tasks_.stop_and_join(); }

 private:
  struct alignas(64) Stripe {
    std::atomic<std::uint64_t> count{0};
  };
  Stripe& stripe() {
    static std::atomic<std::size_t> next_thread{0};
    thread_local const std::size_t index = next_thread.fetch_add(1);
    return stripes_[index % stripes_.size()];
  }
  void record(WindowCall call) {
    std::lock_guard lock(mutex_);
    window_calls_.push_back(call);
  }

  const std::shared_ptr<AppState> state_;
  const std::shared_ptr<Clock> clock_;
  std::array<Stripe, 16> stripes_;
  std::atomic<int> waiters_{0};
  std::mutex mutex_;
  std::condition_variable event_;
  std::deque<std::string> tooltips_;      // guarded by mutex_
  std::vector<WindowCall> window_calls_;  // guarded by mutex_
  std::vector<std::string> spawned_;      // guarded by mutex_
  ShellTray tray_;
  TaskGroup tasks_;  // last: stopped first
};

}  // namespace velto::app::testing
