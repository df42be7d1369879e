// Opening an account's session: from its stored key bundle (`connect_with_server`, the connect
// loop's) or from a drive already signed in (`open_account_session`, also the sign-in's). The
// session is the running sync root and engine kept in the application state's slot.
//
// Threads: a task's; every call blocks (requests, the file system, stopping an engine). The
// sync root starts under the start permit of the state's turns (session_turns.h), and the slot
// is taken under it, once, to put the session in; then again, alone, to copy the drive out for
// the account's read: never across a request. The slot may be held while an older session's
// engine is stopped. Two openings may overlap (the connect loop and a sign-in): only one starts
// its sync root at a time, and only one still wanted when it is done keeps the slot.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "app/app_handle.h"
#include "app/app_state.h"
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

// In order, each failure ending the opening with its error, the slot left as it was:
//   1. `state_db_path(drive->username())` and its folder made (`create_private_folder`: the
//      system's text alone);
//   2. the start permit taken (`stop` while waiting: "ouverture de session interrompue"); an
//      opening no longer wanted (`opening_wanted` with `turn`) ends here, Overtaken, having
//      started nothing;
//   3. `start_sync_root` with the drive, `root`, the database, `services.idle_poll_interval`,
//      the handle's log and status sinks, the state's sync control and the recycle-bin address
//      `services.web_url` + "/": the engine runs from here on and may already report;
//   4. the slot taken (`stop` while waiting stops the new session and fails with "ouverture de
//      session interrompue"); an opening no longer wanted by now releases the slot, stops its
//      engine (its mount goes with it, and the registration when this start made or moved it),
//      waits up to `kProviderReleaseWait` for its provider to be let go, and ends Overtaken;
//      else a session found there is stopped (`stop_engine`) before the new one is stored;
//   5. the slot and the permit released, then `refresh_account`, whose failure is only logged.
// Nothing done before a failure is undone: folders made, a registration, the database file.
[[nodiscard]] Result<Opening> open_account_session(AppHandle& app, const SessionServices& services,
                                                   std::shared_ptr<drive::Drive> drive,
                                                   const std::filesystem::path& root,
                                                   std::uint64_t turn, std::stop_token stop);

// `discover_servers(services.master_url)` (its `ApiError` as the error; `bundle` wiped as it
// goes), `open_drive` with a copy of `user` and `bundle` (its error unchanged), then
// `open_account_session` with `root`, or `default_root()` when none is configured, and `turn`.
[[nodiscard]] Result<Opening> connect_with_server(AppHandle& app, const SessionServices& services,
                                                  crypto::KeyBundle bundle, const std::string& user,
                                                  const std::optional<std::filesystem::path>& root,
                                                  std::uint64_t turn, std::stop_token stop);

}  // namespace velto::app
