#include "app/pause.h"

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
    (void)save_config(*config);
  }
  refresh_tray_menu(app);
  app.emit_changed();
}

}  // namespace velto::app
