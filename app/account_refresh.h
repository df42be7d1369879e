// The account's usage, plan and branding read anew from the service: at the end of every
// session opening, each time the main window comes up, and every hour from the tray ticker.
//
// Threads: a task's (blocks on the request). The session slot is held only to copy the drive
// out of it, the `account` lock only to put the new view in; neither across the request.
// Two refreshes may run at once: the one that stores last wins. A refresh overtaken by a
// sign-in or a sign-out (a new turn, session_turns.h) drops its result: the view never shows
// an account that is no longer the session's.
#pragma once

#include <cstdint>
#include <stop_token>

#include "app/app_handle.h"
#include "drive-core/drive/drive.h"

namespace velto::app {

// Without a session: nothing (no request, no line). Otherwise GET /v1/me through the session's
// drive (`fetch_account`); once a new turn began since the refresh started, nothing more (no
// line, no view). Otherwise a failure logs "compte : {error chain}" and leaves the view as it
// was; an answer replaces the view with `account_from_me` of it, then "changed" is sent.
// `stop` ends the wait for the slot and the request.
void refresh_account(AppHandle& app, std::stop_token stop);
// The same for the session's `drive`, copied in `turn` (the turn read before that copy).
void refresh_account(AppHandle& app, const drive::Drive& drive, std::uint64_t turn,
                     std::stop_token stop);

// `refresh_account` as a task of the handle, for `show_main_window` and the tray.
AppTask refresh_account_task();

}  // namespace velto::app
