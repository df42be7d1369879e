/*
 * Builds the shared state and gives access to its session and settings; settings change in memory
 * first, then are saved from a copy.
 */
#include "app/app_state.h"

#include "drive-fs/sync_provider.h"

namespace velto::app {

std::shared_ptr<AppState> new_app_state(Config config, std::shared_ptr<Clock> clock) {
  auto control = sync::new_sync_control([clock = std::move(clock)] { return clock->unix_now(); });
  if (config.exclusions) control->set_exclusions(*config.exclusions);
  if (config.pause) control->apply_pause(*config.pause);
  return std::make_shared<AppState>(std::move(control), std::move(config));
}

std::optional<SessionSlot::Guard> lock_session(AppState& state, std::stop_token stop) {
  return state.session.lock(std::move(stop));
}

// Null when the wait is stopped or no provider is there. The slot is released on return, so the
// caller uses the drive without holding it.
std::shared_ptr<drive::Drive> session_drive(AppState& state, std::stop_token stop) {
  auto slot = state.session.lock(std::move(stop));
  if (!slot) return nullptr;
  const std::optional<sync::ActiveSession>& session = **slot;
  if (!session || !session->provider) return nullptr;
  return session->provider->drive_handle();
}

Result<ConfigSaved> save_settings(AppState& state) {
  // Held across copy and write: otherwise an older copy could be written over a newer one.
  std::lock_guard writing(state.settings_file);
  const Config copy = state.config.copy();
  return save_config(copy);
}

// `change` runs under the config lock, which is released before save_settings copies the config.
// The change stays in memory even when saving fails.
Result<ConfigSaved> change_config(AppState& state, const std::function<void(Config&)>& change) {
  change(*state.config.lock());
  return save_settings(state);
}

}  // namespace velto::app
