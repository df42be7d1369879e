#include "app/session.h"

#include <utility>

#include "app/account_refresh.h"
#include "app/app_state.h"
#include "app/folders.h"
#include "app/status.h"
#include "drive-core/api/server_discovery.h"
#include "drive-core/base/fatal.h"
#include "drive-fs/sync_root_start.h"

namespace velto::app {

Result<void> open_account_session(AppHandle& app, const SessionServices& services,
                                  std::shared_ptr<drive::Drive> drive,
                                  const std::filesystem::path& root, std::stop_token stop) {
  const std::filesystem::path state_db = VELTO_TRY(state_db_path(drive->username()));
  VELTO_TRY(create_private_folder(state_db.parent_path()));
  const std::shared_ptr<AppHandle> handle = app.weak_from_this().lock();
  check_invariant(handle != nullptr, "poignée de l'application hors de tout pointeur partagé");
  AppState& state = *app.state();
  sync::ActiveSession session =
      VELTO_TRY(sync::start_sync_root({.drive = std::move(drive),
                                       .root = root,
                                       .state_db = state_db,
                                       .idle_poll_interval = services.idle_poll_interval,
                                       .log_sink = engine_log_callback(handle),
                                       .status_sink = engine_status_callback(handle),
                                       .control = state.control,
                                       .recycle_bin_uri = services.web_url + "/"}));
  {
    std::optional<SessionSlot::Guard> slot = lock_session(state, stop);
    if (!slot) {
      sync::stop_engine(std::move(session));
      return fail("ouverture de session interrompue");
    }
    if (std::optional<sync::ActiveSession>& held = **slot) {
      sync::stop_engine(std::move(*held));
      held.reset();
    }
    **slot = std::move(session);
  }
  refresh_account(app, std::move(stop));
  return {};
}

Result<void> connect_with_server(AppHandle& app, const SessionServices& services,
                                 crypto::KeyBundle bundle, const std::string& user,
                                 const std::optional<std::filesystem::path>& root,
                                 std::stop_token stop) {
  auto client = api::discover_servers(services.master_url, stop, services.client);
  if (!client) return fail(Error(std::move(client).error()));
  std::shared_ptr<drive::Drive> drive = VELTO_TRY(
      drive::open_drive(std::move(*client), user, std::move(bundle), stop, services.drive));
  return open_account_session(app, services, std::move(drive), root.value_or(default_root()),
                              std::move(stop));
}

}  // namespace velto::app
