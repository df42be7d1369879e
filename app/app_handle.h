// The application handle: what every command, task, handler and sink of the shell works
// through. It reaches the shared application state, tells the window that something changed,
// holds the shell's tray and sets its tooltip, shows and hides the window "main", gives the
// program's clock and runs background tasks.
//
// The program's handle (the window's) posts the window and tray calls to the main loop, since
// GTK may only be called there; tests use the recording handle of
// app/testing/recording_app_handle.h. Whatever implements it:
//   - every member may be called from any thread, and none waits for the main thread (a call
//     from a task while the main loop waits for that task would never return);
//   - a missing window or tray makes its calls do nothing, and failures are dropped: none of
//     these calls reports anything back;
//   - `state()`, `tray()` and `clock()` are the same objects for the handle's whole life.
// Handles are always owned by a std::shared_ptr (`weak_from_this` reaches it); the engine's
// sinks hold theirs weakly (status.h).
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "app/app_state.h"
#include "app/clock.h"
#include "app/shell_tray.h"
#include "app/task_group.h"

namespace velto::app {

class AppHandle : public std::enable_shared_from_this<AppHandle> {
 public:
  virtual ~AppHandle() = default;

  // The shared application state.
  [[nodiscard]] virtual const std::shared_ptr<AppState>& state() = 0;

  // Sends the event "changed" (no payload) to the window, which then reloads its state.
  virtual void emit_changed() = 0;

  // The status was just replaced by one showing `status_text`: sets the tooltip of the tray
  // icon "main" for it, `tooltip_text(status_text)` (status.h). A handle may set it later from
  // the status then in the state instead, which is the last one given: the program's handle
  // does so on the main loop, once for a burst of statuses.
  virtual void set_tray_status(std::string_view status_text) = 0;

  // The shell's tray: the icon "main" once the tray setup made it, and the tray menu items
  // store (shell_tray.h). The program's handle sets the tooltip through it too.
  [[nodiscard]] virtual ShellTray& tray() = 0;

  // The window "main".
  virtual void show_window() = 0;
  virtual void unminimize_window() = 0;
  virtual void focus_window() = 0;
  virtual void hide_window() = 0;

  // The program's clock.
  [[nodiscard]] virtual Clock& clock() = 0;

  // Runs `task` on a thread of its own named `name`; its token is stopped when the program
  // ends (the handle's implementation runs it on a TaskGroup it stops before it goes).
  virtual void spawn(std::string name, Task task) = 0;
};

// A piece of work of the shell that runs through a handle, such as the account refresh or the
// tray's web and sync tasks: given the handle and the stop token of the task it runs in. Whoever
// spawns one on `handle.spawn` may hand it the handle by reference, since the handle stops and
// waits for its tasks before it goes.
using AppTask = std::function<void(AppHandle& app, std::stop_token stop)>;

}  // namespace velto::app
