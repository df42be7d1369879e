// Signing in from the window's sign-in card: the user name, the password and the folder the
// user chose become a stored key bundle, saved settings and an open session.
//
// Threads: a task's; it blocks on the requests, the key derivation (on the blocking pool) and
// the store. The `config` lock is held only across the settings' save, the start permit and the
// session slot only inside the opening.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "app/app_handle.h"
#include "app/run_later.h"
#include "app/session_services.h"
#include "drive-core/base/error.h"

namespace velto::app {

// The form sign-in gives a typed user name, used from then on everywhere (the service, the
// settings, the store's account, the files' names, the log): the White_Space at both ends
// removed, then the root locale's full lower-case mapping ("  ÉLODIE " → "élodie").
std::string sign_in_user_name(std::string_view typed);

// In order, each failure ending the sign-in with its error:
//   1. the root: `root` without White_Space at both ends; empty or not absolute: "Choisissez
//      l'emplacement du dossier";
//   2. the user: `sign_in_user_name(username)`; a name that cannot name the account's files
//      fails with `state_db_path`'s text;
//   3. `discover_servers(services.master_url)`: its `ApiError`;
//   4. `unlock_account` with the user and the password (pre-login, key derivation, the sealed
//      bundle opened): "Nom d'utilisateur ou mot de passe incorrect" for a wrong password or
//      refused derivation settings, the service's message for an unknown user;
//   5. `open_drive`: its error;
//   6. `store_key_bundle` under the drive's user name: the store's error;
//   7. the settings' `username` and `root` replaced and saved (`change_settings`): its error;
//      then a new turn begins (session_turns.h): openings and refreshes begun before it are
//      overtaken;
//   8. the line "connecté : {user}";
//   9. `open_account_session` with the drive, the root and that turn: its error. An opening
//      overtaken in its turn (a later sign-in or a sign-out) is no failure: the sign-in
//      answers success, and what the later command did stands.
// Steps 1 and 2 come before any request or store. Nothing is undone after a failure: when the
// opening fails the credentials and settings stay, and the next start connects on its own.
// `password` is wiped (zeroed, then emptied) before this returns, whatever the outcome.
[[nodiscard]] Result<void> login(AppHandle& app, const SessionServices& services,
                                 std::string_view username, std::string& password,
                                 std::string_view root, std::stop_token stop);

// The same sign-in whose opening (step 9) waits for the start permit and the slot with no
// thread (`open_account_session_later`): steps 1 to 8 run on the caller's thread, the opening
// on `work`, and `done` gets the outcome (a failure of steps 1 to 8 at once, on this
// thread). The password is wiped before this returns.
void login_later(std::shared_ptr<AppHandle> app, std::shared_ptr<const SessionServices> services,
                 std::string_view username, std::string& password, std::string_view root,
                 std::stop_token stop, LaterWork work,
                 std::move_only_function<void(Result<void>)> done);

}  // namespace velto::app
