/*
 * Unlocks an account's keys from its password, signs in with the signing key and sends
 * authenticated requests for a drive. Signing in is a challenge and a signed reply, and leaves a
 * token in the API client. authed_request calls ensure_session before sending, which renews a
 * stale token under the sign-in lock, so callers need not manage sessions themselves.
 */
#include "drive-core/drive/session.h"

#include "cancelled.h"
#include "drive-core/api/endpoints.h"
#include "drive-core/api/typed_requests.h"
#include "drive-core/crypto/base64.h"
#include "drive-core/crypto/password_key.h"
#include "drive-core/crypto/sign_in_proof.h"

namespace velto::drive {

// Fetches the salt, the derivation parameters and the sealed key bundle by username, then opens
// the bundle with the password on the pool. No token is needed or stored, since sign_in is a
// separate step.
Result<crypto::KeyBundle> unlock_account(const api::ApiClient& client, std::string_view username,
                                         std::string_view password, std::stop_token stop,
                                         BlockingPool& pool) {
  json::Value body = {{"username", username}};
  auto prelogin =
      api::request_json<api::Prelogin>(client, api::Method::Post, api::endpoints::kPrelogin,
                                       api::RequestBody::json(body), api::Auth::None, stop);
  if (!prelogin) return std::unexpected(std::move(prelogin).error());
  Bytes salt = VELTO_TRY(crypto::b64_decode(prelogin->salt));
  Bytes sealed = VELTO_TRY(crypto::b64_decode(prelogin->bundle_enc));
  const api::KdfParams& p = prelogin->kdf_params;
  crypto::KdfParams params{.alg = p.alg, .v = p.v, .m = p.m, .t = p.t, .p = p.p};

  // The job owns copies of its inputs, so it does not depend on the caller's password view staying
  // valid. The lambda is mutable so that it can move them on into the task.
  auto job = pool.submit([password = std::string(password), salt = std::move(salt), params,
                          sealed = std::move(sealed)]() mutable {
    return crypto::unlock_bundle_task(std::move(password), std::move(salt), std::move(params),
                                      std::move(sealed));
  });
  std::optional<Result<crypto::KeyBundle>> ended = job.wait(stop);
  // No value means the wait ended without a result from the job, which is kept apart from a bundle
  // that failed to open.
  if (!ended) return fail(background_task_error());
  Result<crypto::KeyBundle>& unlocked = *ended;
  if (!unlocked) return std::unexpected(bad_credentials_error(std::move(unlocked).error()));
  return std::move(*unlocked);
}

std::string sign_in_message(std::string_view origin, std::string_view challenge) {
  return crypto::sign_in_proof_text(origin, challenge);
}

// The cause is dropped on purpose of the signature: whatever made the unlocking fail, the caller
// gets the same text.
Error bad_credentials_error(Error) { return Error(std::string(kBadCredentials)); }

Result<api::Verified> sign_in(api::ApiClient& client, std::string_view username,
                              const crypto::SigningKey& key, std::stop_token stop) {
  json::Value challenge_body = {{"username", username}};
  auto answer = api::request_json(client, api::Method::Post, api::endpoints::kChallenge,
                                  api::RequestBody::json(challenge_body), api::Auth::None, stop);
  if (!answer) return std::unexpected(std::move(answer).error());
  auto challenge = json::text_member(*answer, "challenge");
  if (!challenge) return fail(std::string(kInvalidSignInAnswer));

  // The server preferred now, after any fail-over the challenge caused.
  auto origin = client.server_base_url();
  if (!origin) return std::unexpected(std::move(origin).error());
  // The signature covers the origin as well as the challenge, so a reply made for one server
  // address does not match another.
  crypto::Signature signature =
      crypto::sign_message(key, as_bytes(sign_in_message(*origin, *challenge)));
  json::Value verify_body = {{"challenge", *challenge},
                             {"signature", crypto::b64_encode(signature)}};
  auto verified =
      api::request_json<api::Verified>(client, api::Method::Post, api::endpoints::kVerify,
                                       api::RequestBody::json(verify_body), api::Auth::None, stop);
  if (!verified) return std::unexpected(std::move(verified).error());
  // From here on, requests with Bearer authentication on this client can use the new token.
  client.store_token(verified->token, verified->expires_at);
  return std::move(*verified);
}

Result<void> ensure_session(const Drive& drive, std::stop_token stop) {
  if (drive.api().token_is_fresh()) return {};
  SignInLock& sign_in_lock = drive.sign_in_lock();
  if (!sign_in_lock.acquire(stop)) return cancelled();
  // Declared after the lock is taken, so it releases only a lock that is held, on the early return
  // of a failed sign-in as well.
  struct Release {
    SignInLock& lock;
    ~Release() { lock.release(); }
  } release{sign_in_lock};
  // Another thread may have signed in during the wait: of two that both found the token stale, the
  // second finds it fresh here and does not sign in again.
  if (drive.api().token_is_fresh()) return {};
  // The user id and root folder id of a renewed sign-in are dropped: the drive keeps its own.
  VELTO_TRY(sign_in(*drive.api_handle(), drive.username(), drive.signing_key(), stop));
  return {};
}

// Sends the request at most twice from here: a 401 leads to one new sign-in and one repeat, and a
// second 401 goes back to the caller as an error. A null body means the request carries none.
Result<json::Value> authed_request(const Drive& drive, api::Method method, std::string_view path,
                                   const json::Value& body, std::stop_token stop) {
  VELTO_TRY(ensure_session(drive, stop));
  const api::RequestBody request_body =
      body.is_null() ? api::RequestBody() : api::RequestBody::json(body);
  auto answer = api::request_json(drive.api(), method, path, request_body, api::Auth::Bearer, stop);
  if (answer) return std::move(*answer);
  const api::ApiError::Http* http = answer.error().http();
  if (!http || http->status != 401) return std::unexpected(std::move(answer).error());

  // Without this, ensure_session could still take the refused token for fresh and return at once,
  // and the repeat would send it again.
  drive.api_handle()->clear_token();
  VELTO_TRY(ensure_session(drive, stop));
  auto again = api::request_json(drive.api(), method, path, request_body, api::Auth::Bearer, stop);
  if (!again) return std::unexpected(std::move(again).error());
  return std::move(*again);
}

}  // namespace velto::drive
