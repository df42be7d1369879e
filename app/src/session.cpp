#include "app/session.h"

#include <optional>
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

namespace {

// What an opening has left to do once the slot is released, the permit still held.
struct AfterSlot {
  Result<Opening> outcome = Opening::Overtaken;
  // An overtaken start's provider, waited for before the permit goes: a sign-out waits for the
  // permit to remove the database it has open.
  std::weak_ptr<sync::SyncProvider> overtaken{};
  std::shared_ptr<drive::Drive> stored{};  // the stored session's, for the account's refresh
  std::uint64_t stored_turn = 0;           // the turn it was stored in
};

// The opening from its step 2's look on, holding the start permit and the slot; the slot is
// released before this returns.
AfterSlot open_under_slot(AppHandle& app, const SessionServices& services,
                          std::shared_ptr<drive::Drive> drive, const std::filesystem::path& root,
                          const std::filesystem::path& state_db, std::uint64_t turn,
                          SessionSlot::Guard slot, const std::stop_token& stop) {
  const std::shared_ptr<AppHandle> handle = app.weak_from_this().lock();
  check_invariant(handle != nullptr, "poignée de l'application hors de tout pointeur partagé");
  AppState& state = *app.state();
  const std::string user = drive->username();
  if (stop.stop_requested()) return {.outcome = fail("ouverture de session interrompue")};
  // Differs from "the opening that stores last keeps the slot": an opening that a later
  // sign-in or sign-out overtook gives up instead, so a slow connect attempt never replaces
  // the session the user chose, nor starts one after a sign-out. Only one sync root starts at
  // a time, and never while a sign-out undoes one.
  if (!opening_wanted(state, user, root, turn)) return {};
  // A running session of the same account ends before this one registers or mounts anything:
  // its registration is this start's, which moves it to another root, and that must not happen
  // under an engine that still runs nor under the mount it still holds. Another account's
  // session runs on until this one is stored: a start refused (its root another account's, say)
  // leaves it running.
  if (std::optional<sync::ActiveSession>& held = *slot;
      held && held->provider &&
      sync::sync_root_id(held->provider->drive()) == sync::sync_root_id(*drive)) {
    sync::stop_engine(std::move(*held));
    held.reset();
  }
  const std::optional<std::filesystem::path> registered_before = registered_path(*drive);
  // The guard makes the cloud-only files links should the program be killed.
  cloudfiles::ConnectOptions connect;
  connect.guard_program = services.guard_program;
  Result<sync::ActiveSession> start =
      sync::start_sync_root({.drive = std::move(drive),
                             .root = root,
                             .state_db = state_db,
                             .idle_poll_interval = services.idle_poll_interval,
                             .log_sink = engine_log_callback(handle),
                             .status_sink = engine_status_callback(handle),
                             .control = state.control,
                             .recycle_bin_uri = services.web_url + "/",
                             .connect = std::move(connect)});
  if (!start) return {.outcome = fail(std::move(start).error())};
  sync::ActiveSession& session = *start;
  std::shared_ptr<drive::Drive> started = session.provider->drive_handle();
  if (!opening_wanted(state, user, root, turn)) {
    // A sign-in or a sign-out came meanwhile: what this opening started goes.
    slot.release();
    std::weak_ptr<sync::SyncProvider> provider = session.provider;
    sync::stop_engine(std::move(session));
    // A registration this start made goes too; one that was there before stays.
    if (registered_path(*started) != registered_before) {
      (void)sync::unregister_sync_root(*started);
    }
    return {.overtaken = std::move(provider)};
  }
  if (std::optional<sync::ActiveSession>& held = *slot) sync::stop_engine(std::move(*held));
  *slot = std::move(session);
  // Another turn from the store on: a refresh or a hand-off that copied the session this one
  // replaced keeps nothing.
  const std::uint64_t stored_turn = state.turns.begin_turn();
  slot.release();
  return {.outcome = Opening::Stored, .stored = std::move(started), .stored_turn = stored_turn};
}

// The opening's end, once the slot is released: the permit given back once an overtaken
// start's provider is let go, then the account's refresh.
Result<Opening> finish_opening(AppHandle& app, AfterSlot after, SessionTurns::Permit permit,
                               std::stop_token stop) {
  (void)wait_for_release(after.overtaken, kProviderReleaseWait, {});
  { const SessionTurns::Permit done = std::move(permit); }
  if (after.stored) refresh_account(app, *after.stored, after.stored_turn, std::move(stop));
  return std::move(after.outcome);
}

// The state database's path, its folder made.
Result<std::filesystem::path> state_db_of(const drive::Drive& drive) {
  const std::filesystem::path state_db = VELTO_TRY(state_db_path(drive.username()));
  VELTO_TRY(create_private_folder(state_db.parent_path()));
  return state_db;
}

}  // namespace

Result<Opening> open_account_session(AppHandle& app, const SessionServices& services,
                                     std::shared_ptr<drive::Drive> drive,
                                     const std::filesystem::path& root, std::uint64_t turn,
                                     std::stop_token stop) {
  const std::filesystem::path state_db = VELTO_TRY(state_db_of(*drive));
  AppState& state = *app.state();
  std::optional<SessionTurns::Permit> permit = state.turns.enter(stop);
  if (!permit) return fail("ouverture de session interrompue");
  std::optional<SessionSlot::Guard> slot = lock_session(state, stop);
  if (!slot) return fail("ouverture de session interrompue");
  AfterSlot after = open_under_slot(app, services, std::move(drive), root, state_db, turn,
                                    std::move(*slot), stop);
  return finish_opening(app, std::move(after), std::move(*permit), std::move(stop));
}

void open_account_session_later(std::shared_ptr<AppHandle> app,
                                std::shared_ptr<const SessionServices> services,
                                std::shared_ptr<drive::Drive> drive, std::filesystem::path root,
                                std::uint64_t turn, std::stop_token stop, LaterWork work,
                                std::move_only_function<void(Result<Opening>)> done) {
  Result<std::filesystem::path> state_db = state_db_of(*drive);
  if (!state_db) {
    done(fail(std::move(state_db).error()));
    return;
  }
  AppState& state = *app->state();
  with_permit_then_slot(
      state, work,
      [app, services, drive = std::move(drive), root = std::move(root),
       state_db = std::move(*state_db), turn, stop](SessionSlot::Guard slot) mutable {
        return open_under_slot(*app, *services, std::move(drive), root, state_db, turn,
                               std::move(slot), stop);
      },
      [app, stop, done = std::move(done)](SessionTurns::Permit permit, AfterSlot after) mutable {
        done(finish_opening(*app, std::move(after), std::move(permit), std::move(stop)));
      });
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
