// The application handle: what every command, task, handler and sink of the shell works
// through. It reaches the shared application state, tells the window that something changed,
// sets the tray's tooltip, shows and hides the window "main", gives the program's clock and
// runs background tasks.
//
// The program's handle (the window's) posts the window and tray calls to the main loop, since
// GTK may only be called there; tests use the recording handle of
// app/testing/recording_app_handle.h. Whatever implements it:
//   - every member may be called from any thread, and none waits for the main thread (a call
//     from a task while the main loop waits for that task would never return);
//   - a missing window or tray makes its calls do nothing, and failures are dropped: none of
//     these calls reports anything back;
//   - `state()` and `clock()` are the same objects for the handle's whole life.
// Handles are shared by std::shared_ptr; the engine's sinks hold theirs weakly (status.h).
#pragma once

#include <memory>
#include <string>

#include "app/app_state.h"
#include "app/clock.h"
#include "app/task_group.h"

namespace velto::app {

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // The shared application state.
  [[nodiscard]] virtual const std::shared_ptr<AppState>& state() = 0;

  // Sends the event "changed" (no payload) to the window, which then reloads its state.
  virtual void emit_changed() = 0;

  // Sets the tooltip of the tray icon "main".
  virtual void set_tray_tooltip(std::string text) = 0;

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

}  // namespace velto::app
