/*
 * Signs the saved user in and retries while that fails. Each attempt reads the turn and the
 * settings afresh, gives up when there is nothing to sign in with or a session is already there,
 * and otherwise connects with the stored keys. The turn is compared again after the keys are
 * loaded and after a failed connection, so an attempt that was overtaken ends without reporting a
 * failure.
 */
#include "app/connect.h"

#include <optional>
#include <string>
#include <utility>

#include "app/account_refresh.h"
#include "app/app_state.h"
#include "app/config_file.h"
#include "app/key_bundle_storage.h"
#include "app/main_window.h"
#include "app/session.h"
#include "app/status.h"
#include "drive-fs/sync_provider.h"

namespace velto::app {
namespace {

// Only Failed leads to another try; Ended covers success, a stop and nothing to sign in with.
enum class Attempt { Ended, Failed };

// Whether the slot holds a session of `user`; none when `stop` ended the wait for it.
std::optional<bool> holds_session_of(AppState& state, const std::string& user,
                                     std::stop_token stop) {
  std::optional<SessionSlot::Guard> slot = lock_session(state, std::move(stop));
  if (!slot) return std::nullopt;
  const std::optional<sync::ActiveSession>& session = **slot;
  return session && session->provider && session->provider->drive().username() == user;
}

Attempt attempt(AppHandle& app, const SessionServices& services, std::stop_token stop) {
  AppState& state = *app.state();
  // The turn before the settings: a sign-in or sign-out after this overtakes the attempt.
  const std::uint64_t turn = state.turns.current();
  const Config config = state.config.copy();
  if (!config.username) {
    show_main_window(app, refresh_account_task());
    return Attempt::Ended;
  }
  const std::string& user = *config.username;
  // A stopped wait gives none and is counted as held, so the attempt ends instead of connecting
  // after a stop.
  if (holds_session_of(state, user, stop).value_or(true)) return Attempt::Ended;
  std::optional<crypto::KeyBundle> bundle = load_key_bundle(*services.store, user);
  if (!bundle) {
    show_main_window(app, refresh_account_task());
    return Attempt::Ended;
  }
  if (state.turns.current() != turn) return Attempt::Ended;
  set_status(app, "syncing", "Connexion…");
  Result<Opening> opened =
      connect_with_server(app, services, std::move(*bundle), user, config.root, turn, stop);
  if (opened) return Attempt::Ended;
  if (state.turns.current() != turn) return Attempt::Ended;
  // A session of this user may have been opened meanwhile; reporting this failure would then show
  // it as offline.
  if (holds_session_of(state, user, stop).value_or(true)) return Attempt::Ended;
  log_activity(app, "connexion impossible : " + opened.error().chain_text());
  set_status(app, "offline", "Hors connexion : nouvel essai dans une minute");
  return Attempt::Failed;
}

}  // namespace

void connect_loop(AppHandle& app, const SessionServices& services, std::stop_token stop) {
  while (attempt(app, services, stop) == Attempt::Failed) {
    if (!app.clock().sleep_for(services.retry_delay, stop)) return;
  }
}

void connect_task(AppHandle& app, const SessionServices& services, bool minimized,
                  std::stop_token stop) {
  // Without a saved name the window is left to attempt, which shows it even for a minimized start.
  if (!minimized && load_config().username) show_main_window(app, refresh_account_task());
  connect_loop(app, services, std::move(stop));
}

}  // namespace velto::app
