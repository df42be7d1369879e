// The account record the window shows, and the hand-off that opens the account in the web front
// end without a second sign-in. Blocking; safe from any thread.
#pragma once

#include <stop_token>
#include <string>
#include <string_view>

#include "drive-core/base/error.h"
#include "drive-core/base/json.h"
#include "drive-core/drive/drive.h"

namespace velto::drive {

// GET /v1/me through `authed_request`, the answer returned unchanged.
[[nodiscard]] Result<json::Value> fetch_account(const Drive& drive, std::stop_token stop = {});

// Seals the key bundle for the web front end under a one-time key derived from a fresh random
// secret, sends it (POST /v1/auth/handoff) under a fresh hand-off id, and returns the text for
// the address fragment, "handoff={id}.{secret in URL-safe base64}". The secret never goes to
// the service. The request's error is returned unchanged, and no fragment is made then.
[[nodiscard]] Result<std::string> create_handoff(const Drive& drive, std::stop_token stop = {});

// The hand-off's associated data: the hand-off label, "\n", the id, "\n", the user name.
std::string handoff_message(std::string_view handoff_id, std::string_view username);

}  // namespace velto::drive
