// Bringing the window "main" up: from the tray (a left click, the settings item), from a
// second launch of the program, and from the connect task when it starts.
#pragma once

#include "app/app_handle.h"

namespace velto::app {

// Shows the window "main", restores it when it is minimised and gives it the focus, in this
// order (each does nothing without a window); then starts `refresh_account` as a task of its
// own, so that the account's usage is current whenever the window comes up (none started when
// `refresh_account` is empty). Returns without waiting for it. Cannot fail.
//
// Any thread: the handle's window calls never wait for the main loop.
void show_main_window(AppHandle& app, const AppTask& refresh_account);

}  // namespace velto::app
