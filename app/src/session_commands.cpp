#include "app/session_commands.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "app/folders.h"
#include "app/key_bundle_storage.h"
#include "app/provider_release.h"
#include "app/settings_writer.h"
#include "app/status.h"
#include "app/web_handoff.h"
#include "app/window_records.h"
#include "drive-fs/engine_interface.h"
#include "drive-fs/folder_list.h"
#include "drive-sync/rule.h"

namespace velto::app {
namespace {

namespace fs = std::filesystem;

// The state database and the two files SQLite keeps beside it in WAL mode. A file that is not
// there is no failure; the first other failure is the answer, the other files removed all the
// same.
Result<void> remove_state_database(const fs::path& database) {
  Result<void> removed;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const fs::path file(database.native() + suffix);
    std::error_code error;
    if (!fs::remove(file, error) && error && error != std::errc::no_such_file_or_directory &&
        removed) {
      removed = fail(Error(error.message()).context(file.string()));
    }
  }
  return removed;
}

void log_unremoved(AppHandle& app, const Error& error) {
  log_activity(app, "déconnexion : base locale non effacée : " + error.chain_text());
}

// The state database of `user` once the stopped session's provider is let go, on a task of the
// handle: removed then unless that user is signed in again by now (the database is theirs
// again), taken under the start permit so that no opening starts on it meanwhile.
void remove_state_database_later(AppHandle& app, std::weak_ptr<sync::SyncProvider> provider,
                                 std::string user, fs::path database) {
  app.spawn("base locale", [&app, provider = std::move(provider), user = std::move(user),
                            database = std::move(database)](std::stop_token stop) {
    constexpr auto kForever = std::chrono::hours(24 * 365);
    if (!wait_for_release(provider, kForever, stop)) return;
    AppState& state = *app.state();
    std::optional<SessionTurns::Permit> permit = state.turns.enter(stop);
    if (!permit) return;
    if (state.config.copy().username == user) return;
    if (Result<void> removed = remove_state_database(database); !removed) {
      log_unremoved(app, removed.error());
    }
  });
}

}  // namespace

namespace {

// What sign-out took out of the slot.
struct SignedOut {
  std::optional<std::string> user;  // the stopped session's
  std::weak_ptr<sync::SyncProvider> provider;
  Result<void> unregistered;
};

// Sign-out's step 3, holding the start permit and the slot; the slot is released before this
// returns.
SignedOut sign_out_under_slot(AppState& state, SessionSlot::Guard slot) {
  SignedOut out;
  std::optional<sync::ActiveSession> session = std::exchange(*slot, std::nullopt);
  // Another turn from the take on: a refresh or a hand-off that read the turn after this
  // sign-out began, and then copied the session before the take, keeps nothing either.
  state.turns.begin_turn();
  if (session) {
    std::shared_ptr<drive::Drive> drive;
    if (session->provider) drive = session->provider->drive_handle();
    out.provider = session->provider;
    sync::stop_engine(std::move(*session));
    if (drive) {
      // Differs from acting on the settings' user: the account signed out is the one whose
      // session stops, whatever the settings (edited by hand, say) name.
      out.user = drive->username();
      out.unregistered = sync::unregister_sync_root(*drive);
    }
  }
  slot.release();
  return out;
}

// Sign-out from its step 4 on, the slot released, the start permit held to the end: no sync
// root starts until this sign-out is done.
Result<void> sign_out_after_slot(AppHandle& app, const SessionServices& services, SignedOut out,
                                 SessionTurns::Permit permit, const std::stop_token& stop,
                                 std::chrono::milliseconds release_wait) {
  AppState& state = *app.state();
  if (!out.unregistered) {
    log_activity(app,
                 "déconnexion : dossier non libéré : " + out.unregistered.error().chain_text());
  }
  std::optional<std::string> user = std::move(out.user);
  if (!user) user = state.config.lock()->username;

  if (user) {
    Result<void> forgotten = delete_key_bundle(*services.store, *user);
    if (!forgotten) {
      log_activity(app,
                   "déconnexion : clé du compte non effacée : " + forgotten.error().chain_text());
    }
    if (Result<fs::path> database = state_db_path(*user); database) {
      if (wait_for_release(out.provider, release_wait, stop)) {
        if (Result<void> removed = remove_state_database(*database); !removed) {
          log_unremoved(app, removed.error());
        }
      } else {
        // The files stay while something still has the database open (its log would otherwise
        // be replayed into the next sign-in's database); they go as soon as it is let go.
        log_unremoved(app, Error("encore ouverte, effacée dès qu'elle sera libérée"));
        remove_state_database_later(app, out.provider, *user, *database);
      }
    }
  }

  VELTO_TRY(change_settings(app, [](Config& config) { config.username.reset(); }));
  state.account.replace(std::nullopt);
  set_status(app, "", "");
  log_activity(app, "déconnecté");
  { const SessionTurns::Permit done = std::move(permit); }
  return {};
}

}  // namespace

Result<void> logout_command(AppHandle& app, const SessionServices& services, std::stop_token stop,
                            std::chrono::milliseconds release_wait) {
  AppState& state = *app.state();
  // Every opening and refresh under way is overtaken from here on; a sync root that is starting
  // is waited for (it then gives up), and none starts until this sign-out is done.
  state.turns.begin_turn();
  SessionTurns::Permit permit = state.turns.enter().value();
  SignedOut out = sign_out_under_slot(state, state.session.lock().value());
  return sign_out_after_slot(app, services, std::move(out), std::move(permit), stop, release_wait);
}

void logout_later(std::shared_ptr<AppHandle> app, std::shared_ptr<const SessionServices> services,
                  LaterWork work, std::stop_token stop,
                  std::move_only_function<void(Result<void>)> done,
                  std::chrono::milliseconds release_wait) {
  AppState& state = *app->state();
  state.turns.begin_turn();
  with_permit_then_slot(
      state, work,
      [app](SessionSlot::Guard slot) {
        return sign_out_under_slot(*app->state(), std::move(slot));
      },
      [app, services = std::move(services), stop = std::move(stop), done = std::move(done),
       release_wait](SessionTurns::Permit permit, SignedOut out) mutable {
        done(sign_out_after_slot(*app, *services, std::move(out), std::move(permit), stop,
                                 release_wait));
      });
}

Result<json::Value> list_command(AppState& state, std::string_view path, std::stop_token stop) {
  std::optional<SessionSlot::Guard> slot = lock_session(state, stop);
  if (!slot) return fail(std::string(kNotSignedIn));
  return list_command(std::move(*slot), path);
}

Result<json::Value> list_command(SessionSlot::Guard slot, std::string_view path) {
  Result<std::vector<sync::FolderEntry>> entries = fail(std::string(kNotSignedIn));
  if (*slot) entries = sync::list_folder_locked(*(*slot)->provider, path);
  slot.release();
  if (!entries) return fail(std::move(entries).error());
  return entries_to_json(*entries);
}

namespace {

std::optional<state::Rule> own_rule(const std::optional<std::string>& rule) {
  if (!rule) return std::nullopt;
  return state::rule_from_text(*rule);
}

Result<state::Rule> default_rule(std::string_view rule) {
  std::optional<state::Rule> chosen = state::rule_from_text(rule);
  if (chosen != state::Rule::Cloud && chosen != state::Rule::Local) {
    return fail(std::string(kInvalidRule));
  }
  return *chosen;
}

}  // namespace

Result<void> set_rule_command(AppState& state, std::string path,
                              const std::optional<std::string>& rule, std::stop_token stop) {
  std::optional<SessionSlot::Guard> slot = lock_session(state, stop);
  if (!slot) return fail(std::string(kNotSignedIn));
  return set_rule_command(std::move(*slot), std::move(path), rule);
}

Result<void> set_rule_command(SessionSlot::Guard slot, std::string path,
                              const std::optional<std::string>& rule) {
  if (!*slot) return fail(std::string(kNotSignedIn));
  sync::send_command(**slot, sync::command::SetRule{std::move(path), own_rule(rule)});
  return {};
}

Result<void> set_default_rule_command(AppState& state, std::string_view rule,
                                      std::stop_token stop) {
  VELTO_TRY(default_rule(rule));
  std::optional<SessionSlot::Guard> slot = lock_session(state, stop);
  if (!slot) return fail(std::string(kNotSignedIn));
  return set_default_rule_command(std::move(*slot), rule);
}

Result<void> set_default_rule_command(SessionSlot::Guard slot, std::string_view rule) {
  const state::Rule chosen = VELTO_TRY(default_rule(rule));
  if (!*slot) return fail(std::string(kNotSignedIn));
  sync::send_command(**slot, sync::command::SetDefaultRule{chosen});
  return {};
}

void request_sync(AppState& state, std::stop_token stop) {
  std::optional<SessionSlot::Guard> slot = lock_session(state, stop);
  if (slot) request_sync(std::move(*slot));
}

void request_sync(SessionSlot::Guard slot) {
  if (*slot) sync::send_command(**slot, sync::command::SyncNow{});
}

void sync_now_command(AppState& state, std::stop_token stop) { request_sync(state, stop); }

void open_web_command(AppHandle& app, const SessionServices& services, std::stop_token stop) {
  open_web_with_handoff(app, services, "/", stop);
}

void open_web_later(std::shared_ptr<AppHandle> app, std::shared_ptr<const SessionServices> services,
                    LaterWork work, std::stop_token stop, std::move_only_function<void()> done) {
  AppState& state = *app->state();
  // The turn before the slot: a sign-out or sign-in after this drops the hand-off.
  const std::uint64_t turn = state.turns.current();
  state.session.when_free([app = std::move(app), services = std::move(services),
                           work = std::move(work), stop = std::move(stop), done = std::move(done),
                           turn](SessionSlot::Guard slot) mutable {
    const RunLater holding_slot = work.holding_slot;
    holding_slot([app = std::move(app), services = std::move(services), other = work.other,
                  stop = std::move(stop), done = std::move(done), turn,
                  slot = std::move(slot)]() mutable {
      std::shared_ptr<drive::Drive> drive;
      if (*slot && (*slot)->provider) drive = (*slot)->provider->drive_handle();
      slot.release();
      other([app = std::move(app), services = std::move(services), stop = std::move(stop),
             done = std::move(done), turn, drive = std::move(drive)]() mutable {
        open_web_with_handoff(*app, *services, "/", std::move(drive), turn, std::move(stop));
        done();
      });
    });
  });
}

AppTask tray_sync_task() {
  return [](AppHandle& app, std::stop_token stop) { request_sync(*app.state(), std::move(stop)); };
}

AppTask tray_web_task(std::shared_ptr<const SessionServices> services) {
  return [services = std::move(services)](AppHandle& app, std::stop_token stop) {
    open_web_with_handoff(app, *services, "/", std::move(stop));
  };
}

}  // namespace velto::app
