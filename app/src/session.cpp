#include "app/session.h"

#include <utility>

#include "app/account_refresh.h"
#include "app/app_state.h"
#include "app/folders.h"
#include "app/provider_release.h"
#include "app/status.h"
#include "drive-core/api/server_discovery.h"
#include "drive-core/base/fatal.h"
#include "drive-fs/sync_provider.h"
#include "drive-fs/sync_root_start.h"
#include "platform/cloudfiles/sync_root_registry.h"

namespace velto::app {
namespace {

// Where the account's sync root is registered now; none without a registration (or when its
// record cannot be read).
std::optional<std::filesystem::path> registered_path(const drive::Drive& drive) {
  auto info = cloudfiles::sync_root_info(sync::sync_root_id(drive));
  if (!info || !*info) return std::nullopt;
  return (*info)->registration.path;
}

}  // namespace

bool opening_wanted(AppState& state, std::string_view user, const std::filesystem::path& root,
                    std::uint64_t turn) {
  if (state.turns.current() != turn) return false;
  const Config config = state.config.copy();
  return config.username == user && config.root.value_or(default_root()) == root;
}

Result<Opening> open_account_session(AppHandle& app, const SessionServices& services,
                                     std::shared_ptr<drive::Drive> drive,
                                     const std::filesystem::path& root, std::uint64_t turn,
                                     std::stop_token stop) {
  const std::string user = drive->username();
  const std::filesystem::path state_db = VELTO_TRY(state_db_path(user));
  VELTO_TRY(create_private_folder(state_db.parent_path()));
  const std::shared_ptr<AppHandle> handle = app.weak_from_this().lock();
  check_invariant(handle != nullptr, "poignée de l'application hors de tout pointeur partagé");
  AppState& state = *app.state();
  {
    // Differs from "the opening that stores last keeps the slot": an opening that a later
    // sign-in or sign-out overtook gives up instead, so a slow connect attempt never replaces
    // the session the user chose, nor starts one after a sign-out. Only one sync root starts at
    // a time, and never while a sign-out undoes one.
    std::optional<SessionTurns::Permit> permit = state.turns.enter(stop);
    if (!permit) return fail("ouverture de session interrompue");
    if (!opening_wanted(state, user, root, turn)) return Opening::Overtaken;
    const std::optional<std::filesystem::path> registered_before = registered_path(*drive);
    sync::ActiveSession session =
        VELTO_TRY(sync::start_sync_root({.drive = std::move(drive),
                                         .root = root,
                                         .state_db = state_db,
                                         .idle_poll_interval = services.idle_poll_interval,
                                         .log_sink = engine_log_callback(handle),
                                         .status_sink = engine_status_callback(handle),
                                         .control = state.control,
                                         .recycle_bin_uri = services.web_url + "/"}));
    std::optional<SessionSlot::Guard> slot = lock_session(state, stop);
    if (!slot) {
      sync::stop_engine(std::move(session));
      return fail("ouverture de session interrompue");
    }
    if (!opening_wanted(state, user, root, turn)) {
      // A sign-in or a sign-out came meanwhile: what this opening started goes, and its state
      // database is let go before the permit, which a sign-out waits for to remove it.
      slot->release();
      std::shared_ptr<drive::Drive> started = session.provider->drive_handle();
      std::weak_ptr<sync::SyncProvider> provider = session.provider;
      sync::stop_engine(std::move(session));
      // A registration this start made goes too; one that was there before stays.
      if (registered_path(*started) != registered_before) {
        (void)sync::unregister_sync_root(*started);
      }
      started.reset();
      (void)wait_for_release(provider, kProviderReleaseWait, {});
      return Opening::Overtaken;
    }
    if (std::optional<sync::ActiveSession>& held = **slot) {
      sync::stop_engine(std::move(*held));
      held.reset();
    }
    **slot = std::move(session);
  }
  refresh_account(app, std::move(stop));
  return Opening::Stored;
}

Result<Opening> connect_with_server(AppHandle& app, const SessionServices& services,
                                    crypto::KeyBundle bundle, const std::string& user,
                                    const std::optional<std::filesystem::path>& root,
                                    std::uint64_t turn, std::stop_token stop) {
  auto client = api::discover_servers(services.master_url, stop, services.client);
  if (!client) return fail(Error(std::move(client).error()));
  std::shared_ptr<drive::Drive> drive = VELTO_TRY(
      drive::open_drive(std::move(*client), user, std::move(bundle), stop, services.drive));
  return open_account_session(app, services, std::move(drive), root.value_or(default_root()), turn,
                              std::move(stop));
}

}  // namespace velto::app
