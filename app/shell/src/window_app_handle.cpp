#include "app/shell/window_app_handle.h"

#include <utility>

#include "app/status.h"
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

void WindowAppHandle::set_tray_status(std::string_view /*status_text*/) {
  // The icon shows only the last status, so one job on its way covers every status written
  // before it runs: it clears the flag first, then reads the status, so a status written after
  // that read queues the next job. A status costs this flag instead of the tooltip's text, the
  // tray's lock and a job of its own on the main loop.
  if (!tray_.has_icon()) return;
  if (tooltip_pending_.load(std::memory_order_acquire) ||
      tooltip_pending_.exchange(true, std::memory_order_acq_rel)) {
    return;
  }
  webview::run_on_main([weak = weak_from_this()] {
    auto self = std::static_pointer_cast<WindowAppHandle>(weak.lock());
    if (!self) return;
    self->tooltip_pending_.store(false, std::memory_order_release);
    std::string text = app::tooltip_text(self->state_->status.lock()->text);
    self->tray_.set_tooltip(std::move(text));
  });
}

void WindowAppHandle::show_window() { window().show(); }

void WindowAppHandle::unminimize_window() { window().unminimize(); }

void WindowAppHandle::focus_window() { window().focus(); }

void WindowAppHandle::hide_window() { window().hide(); }

void WindowAppHandle::spawn(std::string name, app::Task task) {
  tasks_.spawn(std::move(name), std::move(task));
}

void hide_on_close(app::AppHandle& app) { app.hide_window(); }

}  // namespace velto::shell
