#include "app/pause.h"

#include "app/settings_writer.h"
#include "app/tray_menu.h"

namespace velto::app {

void set_pause(AppHandle& app, std::optional<sync::Pause> pause) {
  AppState& state = *app.state();
  {
    auto config = state.config.lock();
    if (pause) {
      state.control->apply_pause(*pause);
    } else {
      state.control->clear_pause();
    }
    config->pause = pause;
  }
  refresh_tray_menu(app);
  app.emit_changed();
  // Differs from a save in line: the file is written on a task, so that a slow disk never holds
  // up the main loop (the menu, the window) for the two syncs of a save.
  save_settings_later(app);
}

}  // namespace velto::app
