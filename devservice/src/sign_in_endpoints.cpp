// POST /v1/auth/prelogin, /v1/auth/challenge and /v1/auth/verify. The password never reaches
// the service: it hands out the salt, the Argon2 parameters and the sealed bundle, then checks
// an Ed25519 signature over the proof text with the key the account registered.

#include "drive-core/crypto/base64.h"
#include "drive-core/crypto/sign_in_proof.h"
#include "drive-core/crypto/signing.h"
#include "endpoint_support.h"
#include "store_endpoints.h"

namespace velto::devservice {
namespace {

// Turns the body's "username" into a user id, for the two endpoints that start from a name. It
// borrows the caller's StoreAccess instead of taking its own, so the lookup and the caller's later
// queries run under one hold of the lock.
Result<std::string> known_user(StoreAccess& access, const json::Value& body) {
  const std::string username = VELTO_TRY(text_field(body, "username"));
  auto user_id = VELTO_TRY(find_user_id(access.db(), username));
  if (!user_id) return refuse(404, "USER_NOT_FOUND", "Utilisateur inconnu");
  return std::move(*user_id);
}

Result<Response> prelogin(Store& store, const Request& request, const Instance&) {
  // The body is parsed before the lock is taken, so a malformed request is refused without waiting
  // for the database.
  const json::Value body = VELTO_TRY(json_body(request));
  StoreAccess access(store);
  const std::string user_id = VELTO_TRY(known_user(access, body));
  auto statement = VELTO_TRY(
      access.db().prepare("SELECT salt, kdf, bundle_enc FROM accounts WHERE user_id = ?"));
  VELTO_TRY(statement.bind_all(user_id));
  VELTO_TRY(statement.step());
  auto row = statement.row();
  const std::string kdf_text = VELTO_TRY(row.text(1));
  // The kdf column holds JSON text. It is parsed so that "kdf_params" goes out as an object and
  // not as a quoted string.
  const json::Value kdf = VELTO_TRY(json::parse_strict(kdf_text));
  const Bytes salt = VELTO_TRY(row.blob(0));
  const Bytes bundle_enc = VELTO_TRY(row.blob(2));
  return Response::json(200, {{"salt", crypto::b64_encode(salt)},
                              {"kdf_params", kdf},
                              {"bundle_enc", crypto::b64_encode(bundle_enc)}});
}

Result<Response> challenge(Store& store, const Request& request, const Instance&) {
  const json::Value body = VELTO_TRY(json_body(request));
  StoreAccess access(store);
  const std::string user_id = VELTO_TRY(known_user(access, body));
  const std::uint64_t now = access.now();
  // Sweeps the expired challenges of every account, not just this one. The bound matches the test
  // in verify: one issued at 1000 with a ttl of 300 expires at 1300, still passes at 1299, and is
  // both refused and swept from 1300 on.
  VELTO_TRY(access.db().execute("DELETE FROM challenges WHERE expires_at <= ?",
                                static_cast<std::int64_t>(now)));
  const std::string text = random_secret_text();
  const std::uint64_t expires_at = now + access.settings().challenge_ttl;
  // Earlier challenges of the same user stay in place, so several sign-ins can be under way at
  // once.
  VELTO_TRY(access.db().execute(
      "INSERT INTO challenges (challenge, user_id, expires_at) VALUES (?, ?, ?)", text, user_id,
      static_cast<std::int64_t>(expires_at)));
  return Response::json(200, {{"challenge", text}, {"expires_at", expires_at}});
}

// The origin signed is that of the instance that received the verify: a proof made for one
// server cannot be replayed on another.
Result<Response> verify(Store& store, const Request& request, const Instance& instance) {
  const json::Value body = VELTO_TRY(json_body(request));
  // Both fields are checked before the DELETE below, so a request refused here leaves its
  // challenge usable.
  const std::string text = VELTO_TRY(text_field(body, "challenge"));
  const std::string signature_text =
      VELTO_TRY(b64_field(body, "signature", crypto::kSignatureSize));
  StoreAccess access(store);
  auto& db = access.db();
  const std::uint64_t now = access.now();

  // A challenge serves one verify, whatever its outcome.
  auto statement =
      VELTO_TRY(db.prepare("DELETE FROM challenges WHERE challenge = ? RETURNING user_id, "
                           "expires_at"));
  VELTO_TRY(statement.bind_all(text));
  // No row comes back for a challenge that was never issued, was already used or was swept after
  // expiring; the three get the same answer.
  if (!VELTO_TRY(statement.step())) {
    return refuse(401, "CHALLENGE_INVALID", "Défi de connexion inconnu ou déjà utilisé");
  }
  // The user comes from the challenge's row, not from the request, which names no account. Both
  // values are copied out before the statement is run on.
  const std::string user_id = VELTO_TRY(statement.row().text(0));
  const auto expires_at = static_cast<std::uint64_t>(VELTO_TRY(statement.row().integer(1)));
  VELTO_TRY(statement.run());
  if (now >= expires_at) return refuse(401, "CHALLENGE_EXPIRED", "Défi de connexion expiré");

  // The challenge row holds only the id, so the account is looked up again; if it is gone, the
  // answer is that of an unknown challenge.
  auto account = VELTO_TRY(find_account(db, user_id));
  if (!account)
    return refuse(401, "CHALLENGE_INVALID", "Défi de connexion inconnu ou déjà utilisé");
  // The client must have signed exactly this text, built from the same base URL and challenge, or
  // the check below fails.
  const std::string proof = crypto::sign_in_proof_text(instance.base_url, text);
  const Bytes signature = VELTO_TRY(crypto::b64_decode(signature_text));
  if (!crypto::verify_signature(account->public_key, signature, as_bytes(proof))) {
    return refuse(401, "SIGNATURE_INVALID", "Signature de connexion invalide");
  }

  // Expired tokens of all users are cleared at each successful sign-in, before the new one is
  // added.
  VELTO_TRY(db.execute("DELETE FROM tokens WHERE expires_at <= ?", static_cast<std::int64_t>(now)));
  const std::string token = random_secret_text();
  const std::uint64_t token_expiry = now + access.settings().token_ttl;
  // The table gets the hash and the answer gets the plain token, which cannot be read back from
  // the database afterwards.
  const Bytes hash = token_hash(token);
  VELTO_TRY(db.execute("INSERT INTO tokens (token_hash, user_id, expires_at) VALUES (?, ?, ?)",
                       ByteView(hash), user_id, static_cast<std::int64_t>(token_expiry)));
  return Response::json(200, {{"token", token},
                              {"expires_at", token_expiry},
                              {"user_id", user_id},
                              {"root_folder_id", account->root_folder_id}});
}

}  // namespace

// Listed in the order a client uses them. The service does not check that prelogin was called, but
// verify needs a row that challenge has inserted.
void add_sign_in_endpoints(RouteTable& routes, Store& store) {
  add_endpoint(routes, store, "POST", "/v1/auth/prelogin", prelogin);
  add_endpoint(routes, store, "POST", "/v1/auth/challenge", challenge);
  add_endpoint(routes, store, "POST", "/v1/auth/verify", verify);
}

}  // namespace velto::devservice
