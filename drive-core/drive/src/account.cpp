/*
 * Reads the account record, and passes the drive's key bundle on through the service: the bundle
 * travels sealed under a key derived from a fresh random secret, which goes into the returned
 * string but not into the request.
 */
#include "drive-core/drive/account.h"

#include <fmt/format.h>

#include "drive-core/api/endpoints.h"
#include "drive-core/crypto/base64.h"
#include "drive-core/crypto/domain_labels.h"
#include "drive-core/crypto/envelope.h"
#include "drive-core/crypto/hkdf.h"
#include "drive-core/crypto/key_bundle.h"
#include "drive-core/crypto/random.h"
#include "drive-core/crypto/uuid.h"
#include "drive-core/drive/session.h"

namespace velto::drive {

Result<json::Value> fetch_account(const Drive& drive, std::stop_token stop) {
  return authed_request(drive, api::Method::Get, api::endpoints::kMe, nullptr, stop);
}

std::string handoff_message(std::string_view handoff_id, std::string_view username) {
  // No line feed ends the text; opening the sealed bundle takes the same bytes again.
  return fmt::format("{}\n{}\n{}", crypto::kHandoffLabel, handoff_id, username);
}

Result<std::string> create_handoff(const Drive& drive, std::stop_token stop) {
  crypto::SecretKey secret = crypto::random_key();
  const std::string id = crypto::new_uuid_string();
  const crypto::SecretKey key = crypto::hkdf_key(secret.bytes(), as_bytes(crypto::kHandoffLabel));
  Bytes plain = crypto::bundle_to_bytes(drive.bundle());
  Bytes sealed = crypto::seal_random(key, plain, as_bytes(handoff_message(id, drive.username())));
  // Wiped before the request, so this plain copy is gone whether the send waits, fails or
  // succeeds.
  crypto::wipe_bytes(plain);
  json::Value body = {{"handoff_id", id}, {"sealed", crypto::b64_encode(sealed)}};
  // An error returns here, before the secret is handed out.
  VELTO_TRY(authed_request(drive, api::Method::Post, api::endpoints::kHandoff, body, stop));
  return fmt::format("handoff={}.{}", id, crypto::b64url_encode(secret.bytes()));
}

}  // namespace velto::drive
