#include "app/shell/window_app_handle.h"

#include <utility>

#include "platform/webview/main_thread.h"

namespace velto::shell {

void WindowAppHandle::attach_window(webview::WindowHandle window) {
  std::lock_guard lock(mutex_);
  window_ = std::move(window);
}

webview::WindowHandle WindowAppHandle::window() {
  std::lock_guard lock(mutex_);
  return window_;
}

void WindowAppHandle::emit_changed() {
  // The page reads the whole state when "changed" comes, so one event on its way covers every
  // change made before the page reads: a burst of log lines from many threads sends one, and a
  // line costs this flag instead of the handle's lock and a post to the main loop. The flag is
  // cleared on the main thread just before the event is delivered (the jobs one thread queues
  // run in order), so a change made after the page's read sends the next one.
  // Read first: while one is on its way, the threads only share the flag's cache line.
  if (changed_pending_->load(std::memory_order_acquire) ||
      changed_pending_->exchange(true, std::memory_order_acq_rel)) {
    return;
  }
  webview::run_on_main(
      [pending = changed_pending_] { pending->store(false, std::memory_order_release); });
  window().emit("changed", nullptr);
}

void WindowAppHandle::set_tray_tooltip(std::string text) { tray_.set_tooltip(std::move(text)); }

void WindowAppHandle::show_window() { window().show(); }

void WindowAppHandle::unminimize_window() { window().unminimize(); }

void WindowAppHandle::focus_window() { window().focus(); }

void WindowAppHandle::hide_window() { window().hide(); }

void WindowAppHandle::spawn(std::string name, app::Task task) {
  tasks_.spawn(std::move(name), std::move(task));
}

void hide_on_close(app::AppHandle& app) { app.hide_window(); }

}  // namespace velto::shell
