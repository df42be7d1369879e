/*
 * Shows, unminimizes and focuses the main window, then runs the account refresh, if given, on a
 * spawned task.
 */
#include "app/main_window.h"

namespace velto::app {

void show_main_window(AppHandle& app, const AppTask& refresh_account) {
  app.show_window();
  app.unminimize_window();
  app.focus_window();
  if (!refresh_account) return;
  app.spawn("account", [&app, refresh_account](std::stop_token stop) {
    refresh_account(app, std::move(stop));
  });
}

}  // namespace velto::app
