// The program's application handle: the window calls and "changed" go to the window "main"
// through its WindowHandle (queued to the main loop, never waited for), the tooltip to the tray
// icon "main" in its ShellTray, spawned tasks to a group stopped when the handle goes.
//
// Any thread, every member. Before the window is attached, and before the tray setup put an
// icon in, their calls do nothing. One mutex, a leaf, held only to copy the window handle.
// "changed" is sent at most once at a time: while one is on its way to the page, further calls
// add nothing (the page reads the whole state when it comes). The tooltip follows the status
// the same way: one job on the main loop at a time sets it from the status then in the state. The
// tray's icon is taken out on the main thread before the handle goes (the shell does it).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "app/app_handle.h"
#include "app/shell_tray.h"
#include "app/task_group.h"
#include "platform/webview/window.h"

namespace velto::shell {

class WindowAppHandle final : public app::AppHandle {
 public:
  WindowAppHandle(std::shared_ptr<app::AppState> state, std::shared_ptr<app::Clock> clock)
      : state_(std::move(state)), clock_(std::move(clock)) {}
  // Stops the spawned tasks and waits for them.
  ~WindowAppHandle() override { tasks_.stop_and_join(); }

  // The window "main", once it exists.
  void attach_window(webview::WindowHandle window);

  const std::shared_ptr<app::AppState>& state() override { return state_; }
  void emit_changed() override;
  void set_tray_status(std::string_view status_text) override;
  app::ShellTray& tray() override { return tray_; }
  void show_window() override;
  void unminimize_window() override;
  void focus_window() override;
  void hide_window() override;
  app::Clock& clock() override { return *clock_; }
  void spawn(std::string name, app::Task task) override;

  // Stops the spawned tasks and waits for them (the handle does it when it goes).
  void stop_tasks() { tasks_.stop_and_join(); }

 private:
  webview::WindowHandle window();

  const std::shared_ptr<app::AppState> state_;
  const std::shared_ptr<app::Clock> clock_;
  std::mutex mutex_;
  webview::WindowHandle window_;  // guarded by mutex_
  // Whether a "changed" was queued and not yet delivered; shared with the queued job.
  const std::shared_ptr<std::atomic<bool>> changed_pending_ = std::make_shared<std::atomic<bool>>();
  // Whether a job that sets the tooltip from the status was queued and has not started yet.
  std::atomic<bool> tooltip_pending_{false};
  app::ShellTray tray_;
  app::TaskGroup tasks_;  // last: stopped first
};

// The window's close request: the window hides and the program goes on (the tray brings it
// back). Main thread.
void hide_on_close(app::AppHandle& app);

}  // namespace velto::shell
