// The main thread: the one that runs the default GLib main context's loop (gtk_main). GTK and
// WebKit objects belong to it; other threads hand their work over with run_on_main.
#pragma once

#include <functional>
#include <string_view>

#include "drive-core/base/error.h"

namespace velto::webview {

// Names the program (GLib's program name, used by the desktop to match its windows, and
// WebKit's default folders) and opens the display. Main thread, once, before any window. Fails
// with "affichage inaccessible" and the display's name when no display can be opened.
[[nodiscard]] Result<void> start_main_thread(std::string_view program_id);

// Runs the main loop until quit_main_loop. Main thread.
void run_main_loop();

// Ends run_main_loop once the jobs queued before it ran. Any thread.
void quit_main_loop();

// Queues `job` to run once on the main thread, as an idle source of the default main context,
// and returns at once: nothing waits for the main thread, and a job queued from the main thread
// runs later, never inside the call. Jobs queued from one thread run in the order queued. Any
// thread.
void run_on_main(std::move_only_function<void()> job);

}  // namespace velto::webview
