#include "app/settings_writer.h"

#include <utility>

#include "app/app_state.h"
#include "app/status.h"

namespace velto::app {
namespace {

Result<void> logged(AppHandle& app, Result<ConfigSaved> saved) {
  if (!saved) return fail(std::move(saved).error());
  if (saved->unsynced) {
    log_activity(
        app, "réglages enregistrés, dossier non synchronisé : " + saved->unsynced->chain_text());
  }
  return {};
}

}  // namespace

Result<void> change_settings(AppHandle& app, const std::function<void(Config&)>& change) {
  return logged(app, change_config(*app.state(), change));
}

void save_settings_later(AppHandle& app) {
  // The write ends on its own; a stop at the program's end must not leave the file behind the
  // record, so the token is not looked at.
  app.spawn("réglages",
            [&app](std::stop_token) { (void)logged(app, save_settings(*app.state())); });
}

}  // namespace velto::app
