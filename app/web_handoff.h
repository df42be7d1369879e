// Opening the web front end in the user's browser, already signed in when a session runs: the
// account's key bundle is sealed under a one-time key and deposited with the service under a
// fresh hand-off id (drive/account.h), and the browser gets the id and the one-time secret in
// the address's fragment, which it never sends to a server.
//
// Any thread but the main loop's: the deposit is a drive request. The session slot is held only
// to copy the drive (`session_drive`), never across the request, so a sign-out may run
// meanwhile; a hand-off overtaken by a sign-in or a sign-out (a new turn, session_turns.h) is
// dropped, unlogged, and the plain address opens.
#pragma once

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string_view>

#include "app/app_handle.h"
#include "app/session_services.h"
#include "drive-core/drive/drive.h"

namespace velto::app {

// With a session: deposits a hand-off and opens "{web_url}/connexion#handoff={id}.{secret}".
// Without one (or when `stop` ends the wait for the slot): opens "{web_url}{path}" and sends
// nothing. A failed deposit logs "connexion automatique au site impossible : {error and its
// causes}" and opens "{web_url}{path}". The opener's failure is dropped without a line. Never
// reports anything to its caller.
void open_web_with_handoff(AppHandle& app, const SessionServices& services, std::string_view path,
                           std::stop_token stop = {});
// The same once the session's drive was copied (null without a session) in `turn`, the turn
// read before that copy.
void open_web_with_handoff(AppHandle& app, const SessionServices& services, std::string_view path,
                           std::shared_ptr<drive::Drive> drive, std::uint64_t turn,
                           std::stop_token stop);

}  // namespace velto::app
