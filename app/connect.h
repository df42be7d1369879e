// The connect task: at start-up, opens the stored account's session without asking the user,
// and tries again a minute after each failure for as long as it fails.
//
// Threads: its own task's; it blocks on the store, the requests and the waits, which end at
// `stop`. It holds the `config` lock only to copy the settings, the session slot only to look
// at whose session it holds, and nothing during the wait.
#pragma once

#include <stop_token>

#include "app/app_handle.h"
#include "app/session_services.h"

namespace velto::app {

// Attempts until one opens the session or finds nothing to open. One attempt:
//   1. the current turn of the state (session_turns.h), then the settings copied; no user
//      name: the main window shown, the loop ends;
//   2. a session of that user already in the slot (a sign-in was quicker): the loop ends,
//      nothing logged, the status left to that session;
//   3. `load_key_bundle` from `services.store`; none: the main window shown, the loop ends;
//   4. a sign-in or sign-out since step 1 (a new turn) ends the loop, nothing logged; else the
//      status ("syncing", "Connexion…");
//   5. `connect_with_server` with the bundle, the user, the configured root and the turn:
//      success ends the loop, nothing logged, the status left to the engine ("Démarrage…"
//      first); so does an opening overtaken by a sign-in, a sign-out or settings that name
//      another user or root by then (session.h), which keeps nothing of what it started;
//   6. a failure: unless a new turn began or a session of that user is in the slot by now (the
//      loop ends as in 2),
//      the line "connexion impossible : {error chain}", the status ("offline", "Hors connexion
//      : nouvel essai dans une minute"), a wait of `services.retry_delay` on the handle's
//      clock, then the next attempt, which reads the settings and the bundle afresh.
// The window is shown through `show_main_window` with `refresh_account`.
void connect_loop(AppHandle& app, const SessionServices& services, std::stop_token stop);

// Unless the program was started `minimized`: reads the settings file afresh (`load_config`)
// and shows the main window when it names a user. Then `connect_loop`.
void connect_task(AppHandle& app, const SessionServices& services, bool minimized,
                  std::stop_token stop);

}  // namespace velto::app
