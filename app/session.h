// Opening an account's session: from its stored key bundle (`connect_with_server`, the connect
// loop's) or from a drive already signed in (`open_account_session`, also the sign-in's). The
// session is the running sync root and engine kept in the application state's slot.
//
// Threads: a task's; every call blocks (requests, the file system, stopping an engine). The
// sync root starts under the start permit of the state's turns (session_turns.h) and the slot,
// taken in that order before anything starts and held until the session is stored, never
// across a request. A session of the same account in the slot is stopped first, so that its
// engine and mount are gone before the new start registers anything. Two openings may overlap
// (the connect loop and a sign-in): only one starts its sync root at a time, and only one still
// wanted when it is done keeps the slot.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "app/app_handle.h"
#include "app/app_state.h"
#include "app/run_later.h"
#include "app/session_services.h"
#include "drive-core/base/error.h"
#include "drive-core/crypto/key_bundle.h"
#include "drive-core/drive/drive.h"

namespace velto::app {

// What came of an opening that did not fail.
enum class Opening {
  Stored,     // the session is in the slot
  Overtaken,  // no longer wanted: nothing of it runs, nothing is logged
};

// Whether an opening of `user`'s session at `root`, begun in `turn`, is still wanted: the turn
// is the current one (no sign-in or sign-out came since) and the settings name that user and,
// as their root or by default, that root. Takes `config` alone; the caller may hold the slot.
[[nodiscard]] bool opening_wanted(AppState& state, std::string_view user,
                                  const std::filesystem::path& root, std::uint64_t turn);

// In order, each failure ending the opening with its error:
//   1. `state_db_path(drive->username())` and its folder made (`create_private_folder`: the
//      system's text alone);
//   2. the start permit, then the slot taken (`stop` while waiting, or once both are held:
//      "ouverture de session interrompue"); an opening no longer wanted (`opening_wanted` with
//      `turn`) ends here, Overtaken, having started and stopped nothing;
//   3. a session of the same account found in the slot is stopped (`stop_engine`: its engine
//      ended, its mount released), since the start takes its registration over (and moves it
//      to another root); the slot stays empty should the start fail;
//   4. `start_sync_root` with the drive, `root`, the database, `services.idle_poll_interval`,
//      the handle's log and status sinks, the state's sync control and the recycle-bin address
//      `services.web_url` + "/": the engine runs from here on and may already report;
//   5. an opening no longer wanted by now releases the slot, stops its engine (its mount goes
//      with it, and the registration when this start made or moved it), waits up to
//      `kProviderReleaseWait` for its provider to be let go, and ends Overtaken; else another
//      account's session found there is stopped (`stop_engine`), the new one stored and a new
//      turn begun (a refresh or a hand-off of the session it replaced is overtaken);
//   6. the slot and the permit released, then `refresh_account` of the new drive, whose
//      failure is only logged.
// Nothing done before a failure is undone: folders made, a registration, the database file.
[[nodiscard]] Result<Opening> open_account_session(AppHandle& app, const SessionServices& services,
                                                   std::shared_ptr<drive::Drive> drive,
                                                   const std::filesystem::path& root,
                                                   std::uint64_t turn, std::stop_token stop);

// The same opening with no thread waiting for the start permit or the slot: those waits are
// callbacks (SessionTurns::when_free, then SessionSlot::when_free); steps 2 to 5 run on
// `work.holding_slot`, step 6 on `work.other`, and `done` gets the outcome there (step 1's
// failure at once, on this thread). Work dropped (the program ending) goes no further, `done`
// dropped uncalled.
void open_account_session_later(std::shared_ptr<AppHandle> app,
                                std::shared_ptr<const SessionServices> services,
                                std::shared_ptr<drive::Drive> drive, std::filesystem::path root,
                                std::uint64_t turn, std::stop_token stop, LaterWork work,
                                std::move_only_function<void(Result<Opening>)> done);

// `discover_servers(services.master_url)` (its `ApiError` as the error; `bundle` wiped as it
// goes), `open_drive` with a copy of `user` and `bundle` (its error unchanged), then
// `open_account_session` with `root`, or `default_root()` when none is configured, and `turn`.
[[nodiscard]] Result<Opening> connect_with_server(AppHandle& app, const SessionServices& services,
                                                  crypto::KeyBundle bundle, const std::string& user,
                                                  const std::optional<std::filesystem::path>& root,
                                                  std::uint64_t turn, std::stop_token stop);

}  // namespace velto::app
