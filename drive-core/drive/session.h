// Proving who the account is and keeping a usable bearer token: the password step, the
// challenge sign-in, the freshness guard in front of every authenticated request, and the
// authenticated JSON request that repeats itself once after a renewed sign-in on 401.
// All are blocking and cancellable through `stop`; safe to call from any thread.
#pragma once

#include <stop_token>
#include <string>
#include <string_view>

#include "drive-core/api/api_client.h"
#include "drive-core/api/request_sender.h"
#include "drive-core/api/wire_records.h"
#include "drive-core/base/blocking_pool.h"
#include "drive-core/base/error.h"
#include "drive-core/base/json.h"
#include "drive-core/crypto/key_bundle.h"
#include "drive-core/crypto/signing.h"
#include "drive-core/drive/drive.h"

namespace velto::drive {

inline constexpr std::string_view kBadCredentials = "Nom d'utilisateur ou mot de passe incorrect";
inline constexpr std::string_view kInvalidSignInAnswer = "Réponse de connexion invalide";

// The password step: POST /v1/auth/prelogin (no token), decode `salt` and `bundle_enc`, then
// derive the password key and open the sealed bundle as a job on `pool`. Errors: the request's
// `ApiError` and the decoder's, unchanged; the pool's join error when the job ends without a
// result (or `stop` is requested while it runs); `kBadCredentials` for any failure of the job.
[[nodiscard]] Result<crypto::KeyBundle> unlock_account(
    const api::ApiClient& client, std::string_view username, std::string_view password,
    std::stop_token stop = {}, BlockingPool& pool = default_blocking_pool());

// The sign-in proof: the proof label, "\n", `origin`, "\n", `challenge`; no final line feed.
std::string sign_in_message(std::string_view origin, std::string_view challenge);

// Drops `replaced` and gives `kBadCredentials`.
Error bad_credentials_error(Error replaced);

// POST /v1/auth/challenge, sign the proof for the origin of the server preferred once the
// challenge has arrived, POST /v1/auth/verify; neither request carries a token. On success the
// token and its expiry are stored in the client. Errors: the requests' `ApiError` unchanged,
// `kInvalidSignInAnswer` when the challenge answer has no string `challenge`, the server
// address's error when it has no origin. Nothing is stored on failure.
[[nodiscard]] Result<api::Verified> sign_in(api::ApiClient& client, std::string_view username,
                                            const crypto::SigningKey& key,
                                            std::stop_token stop = {});

// Returns at once while the token is fresh; otherwise takes the drive's sign-in lock, tests
// freshness again and signs in when still needed, so that many callers finding the token stale
// together cause one sign-in. The sign-in's error is returned; the lock is always released. A
// stop request while another caller's sign-in runs ends the wait with `Network` "requête
// annulée" at once.
[[nodiscard]] Result<void> ensure_session(const Drive& drive, std::stop_token stop = {});

// `ensure_session`, then the request with the bearer token (`body` null: no body), the answer
// read as a JSON value. After a 401 answer: clear the token, `ensure_session` again and send the
// same request once more, whose outcome is final. Other errors are returned unchanged (their
// `ApiError` readable with `api_error_code`).
[[nodiscard]] Result<json::Value> authed_request(const Drive& drive, api::Method method,
                                                 std::string_view path,
                                                 const json::Value& body = nullptr,
                                                 std::stop_token stop = {});

}  // namespace velto::drive
