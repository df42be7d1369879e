#include "app/session_commands.h"

#include <filesystem>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "app/folders.h"
#include "app/key_bundle_storage.h"
#include "app/status.h"
#include "app/web_handoff.h"
#include "app/window_records.h"
#include "drive-fs/engine_interface.h"
#include "drive-fs/folder_list.h"
#include "drive-sync/rule.h"

namespace velto::app {
namespace {

namespace fs = std::filesystem;

// Waits until nothing holds the provider any more; false when it is still held after `wait` or
// at `stop`. The holders are threads of the layer's callbacks and of hydrations, which signal
// nothing when they let go: a short poll of the weak reference.
bool wait_for_release(const std::weak_ptr<sync::SyncProvider>& provider,
                      std::chrono::milliseconds wait, const std::stop_token& stop) {
  constexpr auto kPoll = std::chrono::milliseconds(10);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (!provider.expired()) {
    if (stop.stop_requested() || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPoll);
  }
  return true;
}

// The state database and the two files SQLite keeps beside it in WAL mode. Failures (no such
// file, a folder in the way) are dropped.
void remove_state_database(const fs::path& database) {
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::error_code ignored;
    fs::remove(fs::path(database.native() + suffix), ignored);
  }
}

}  // namespace

Result<void> logout_command(AppHandle& app, const SessionServices& services, std::stop_token stop,
                            std::chrono::milliseconds release_wait) {
  AppState& state = *app.state();
  const std::optional<std::string> user = state.config.lock()->username;

  std::weak_ptr<sync::SyncProvider> provider;
  Result<void> unregistered;
  {
    SessionSlot::Guard slot = state.session.lock().value();
    std::optional<sync::ActiveSession> session = std::exchange(*slot, std::nullopt);
    if (session) {
      std::shared_ptr<drive::Drive> drive;
      if (session->provider) drive = session->provider->drive_handle();
      provider = session->provider;
      sync::stop_engine(std::move(*session));
      if (drive) unregistered = sync::unregister_sync_root(*drive);
    }
  }
  if (!unregistered) {
    log_activity(app, "déconnexion : dossier non libéré : " + unregistered.error().chain_text());
  }

  if (user) {
    Result<void> forgotten = delete_key_bundle(*services.store, *user);
    if (!forgotten) {
      log_activity(app,
                   "déconnexion : clé du compte non effacée : " + forgotten.error().chain_text());
    }
    Result<fs::path> database = state_db_path(*user);
    if (database && wait_for_release(provider, release_wait, stop)) {
      remove_state_database(*database);
    }
  }

  VELTO_TRY(change_config(state, [](Config& config) { config.username.reset(); }));
  state.account.replace(std::nullopt);
  set_status(app, "", "");
  log_activity(app, "déconnecté");
  return {};
}

Result<json::Value> list_command(AppState& state, std::string_view path, std::stop_token stop) {
  Result<std::vector<sync::FolderEntry>> entries = fail(std::string(kNotSignedIn));
  {
    std::optional<SessionSlot::Guard> slot = lock_session(state, stop);
    if (slot && **slot) entries = sync::list_folder_locked(*(**slot)->provider, path);
  }
  if (!entries) return fail(std::move(entries).error());
  return entries_to_json(*entries);
}

Result<void> set_rule_command(AppState& state, std::string path,
                              const std::optional<std::string>& rule, std::stop_token stop) {
  std::optional<state::Rule> own;
  if (rule) own = state::rule_from_text(*rule);
  std::optional<SessionSlot::Guard> slot = lock_session(state, stop);
  if (!slot || !**slot) return fail(std::string(kNotSignedIn));
  sync::send_command(***slot, sync::command::SetRule{std::move(path), own});
  return {};
}

Result<void> set_default_rule_command(AppState& state, std::string_view rule,
                                      std::stop_token stop) {
  std::optional<state::Rule> chosen = state::rule_from_text(rule);
  if (chosen != state::Rule::Cloud && chosen != state::Rule::Local) {
    return fail(std::string(kInvalidRule));
  }
  std::optional<SessionSlot::Guard> slot = lock_session(state, stop);
  if (!slot || !**slot) return fail(std::string(kNotSignedIn));
  sync::send_command(***slot, sync::command::SetDefaultRule{*chosen});
  return {};
}

void request_sync(AppState& state, std::stop_token stop) {
  std::optional<SessionSlot::Guard> slot = lock_session(state, stop);
  if (slot && **slot) sync::send_command(***slot, sync::command::SyncNow{});
}

void sync_now_command(AppState& state, std::stop_token stop) { request_sync(state, stop); }

void open_web_command(AppHandle& app, const SessionServices& services, std::stop_token stop) {
  open_web_with_handoff(app, services, "/", stop);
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
