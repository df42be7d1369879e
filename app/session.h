// Opening an account's session: from its stored key bundle (`connect_with_server`, the connect
// loop's) or from a drive already signed in (`open_account_session`, also the sign-in's). The
// session is the running sync root and engine kept in the application state's slot.
//
// Threads: a task's; every call blocks (requests, the file system, stopping an engine). The
// slot is taken twice, each time only to put the session in and to copy the drive out for the
// account's read: never across a request or the sync root's start. It may be held while an
// older session's engine is stopped. Two openings may overlap (the connect loop and a sign-in):
// the one that stores last keeps the slot, having stopped the engine it found there.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "app/app_handle.h"
#include "app/session_services.h"
#include "drive-core/base/error.h"
#include "drive-core/crypto/key_bundle.h"
#include "drive-core/drive/drive.h"

namespace velto::app {

// In order, each failure ending the opening with its error, the slot left as it was:
//   1. `state_db_path(drive->username())` and its folder made (`create_private_folder`: the
//      system's text alone);
//   2. `start_sync_root` with the drive, `root`, the database, `services.idle_poll_interval`,
//      the handle's log and status sinks, the state's sync control and the recycle-bin address
//      `services.web_url` + "/": the engine runs from here on and may already report;
//   3. the slot taken: a session found there is stopped (`stop_engine`) before the new one is
//      stored; `stop` requested while waiting stops the new one and fails with
//      "ouverture de session interrompue";
//   4. `refresh_account`, whose failure is only logged.
// Nothing done before a failure is undone: folders made, a registration, the database file.
[[nodiscard]] Result<void> open_account_session(AppHandle& app, const SessionServices& services,
                                                std::shared_ptr<drive::Drive> drive,
                                                const std::filesystem::path& root,
                                                std::stop_token stop);

// `discover_servers(services.master_url)` (its `ApiError` as the error; `bundle` wiped as it
// goes), `open_drive` with a copy of `user` and `bundle` (its error unchanged), then
// `open_account_session` with `root`, or `default_root()` when none is configured.
[[nodiscard]] Result<void> connect_with_server(AppHandle& app, const SessionServices& services,
                                               crypto::KeyBundle bundle, const std::string& user,
                                               const std::optional<std::filesystem::path>& root,
                                               std::stop_token stop);

}  // namespace velto::app
