#include "app/shell/window_app_handle.h"

#include <utility>

namespace velto::shell {

void WindowAppHandle::attach_window(webview::WindowHandle window) {
  std::lock_guard lock(mutex_);
  window_ = std::move(window);
}

webview::WindowHandle WindowAppHandle::window() {
  std::lock_guard lock(mutex_);
  return window_;
}

void WindowAppHandle::emit_changed() { window().emit("changed", nullptr); }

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
