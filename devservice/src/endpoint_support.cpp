/*
 * Carries a request from the route table to an endpoint and turns the result into an answer. The
 * handler built by add_endpoint checks the captured path segments, runs the endpoint and hands any
 * error to error_response. The helpers therefore never build answers themselves: they return a
 * refusal, which VELTO_TRY passes up unchanged. The others read and check the token, the JSON
 * members and the names before an endpoint writes, and commit_then_remove_chunks ends a deletion
 * by giving up the lock.
 */
#include "endpoint_support.h"

#include <fmt/format.h>
#include <sodium.h>
#include <strings.h>

#include <charconv>

#include "chunk_files.h"
#include "drive-core/base/utf8.h"
#include "drive-core/crypto/base64.h"
#include "drive-core/crypto/envelope.h"
#include "drive-core/crypto/random.h"
#include "drive-core/sqlite/sqlite_error.h"
#include "store_endpoints.h"

namespace velto::devservice {

// The Refusal travels inside the Error, where error_response finds it again by its type; the
// status, code and message set here reach the client unaltered.
std::unexpected<Error> refuse(int status, std::string_view code, std::string message) {
  return std::unexpected<Error>(Refusal{status, std::string(code), std::move(message)});
}

std::unexpected<Error> bad_request(std::string message) {
  return refuse(400, "BAD_REQUEST", std::move(message));
}

Response error_response(const Error& error) {
  if (const Refusal* refusal = error.find<Refusal>()) {
    return Response::error(refusal->status, refusal->code, refusal->message);
  }
  // Only contention is worth a retry by the client; other SQLite errors fall through to the 500
  // below.
  if (const auto* sqlite = error.find<sqlite::SqliteError>()) {
    if (sqlite->primary_code() == SQLITE_BUSY || sqlite->primary_code() == SQLITE_LOCKED) {
      Response busy = Response::error(503, "STORAGE_BUSY", "Stockage occupé, réessayez");
      busy.headers.emplace_back("retry-after", "1");
      return busy;
    }
  }
  return Response::error(500, "INTERNAL_ERROR", error.chain_text());
}

Result<void> check_utf8(std::string_view text, std::string_view what) {
  if (auto error = utf8::first_error(text)) {
    return bad_request(fmt::format("{} invalide : {}", what, *error));
  }
  return {};
}

void add_endpoint(RouteTable& routes, Store& store, std::string method, std::string_view pattern,
                  Endpoint endpoint) {
  // The handler keeps a reference to the store, so the store must outlive the route table. The
  // endpoint itself is moved into the handler.
  routes.add(
      std::move(method), pattern,
      [&store, endpoint = std::move(endpoint)](const Request& request, const Instance& instance) {
        // Every captured segment is an id or an index, texts that go to the store as they are.
        for (const auto& [name, value] : request.params) {
          auto checked = check_utf8(value, fmt::format("Segment « {} » du chemin", name));
          if (!checked) return error_response(checked.error());
        }
        auto answer = endpoint(store, request, instance);
        return answer ? std::move(*answer) : error_response(answer.error());
      });
}

void add_store_endpoints(RouteTable& routes, Store& store) {
  add_sign_in_endpoints(routes, store);
  add_folder_endpoints(routes, store);
  add_file_endpoints(routes, store);
  add_feed_endpoints(routes, store);
}

Result<AccountRow> authenticate(StoreAccess& access, const Request& request) {
  constexpr std::string_view kScheme = "Bearer ";
  auto header = request.header("authorization");
  // The size test comes first: it refuses a header with nothing after the scheme and lets the
  // comparison read 7 characters. The scheme matches in any case, so "bearer x" passes and gives
  // the token "x".
  if (!header || header->size() <= kScheme.size() ||
      strncasecmp(header->data(), kScheme.data(), kScheme.size()) != 0) {
    return refuse(401, "AUTH_REQUIRED", "Connexion requise");
  }
  const std::string_view token = std::string_view(*header).substr(kScheme.size());
  auto& db = access.db();
  auto statement =
      VELTO_TRY(db.prepare_cached("SELECT user_id, expires_at FROM tokens WHERE token_hash = ?"));
  // Rows are keyed by the hash, so the received token has to be hashed before it can be looked up.
  const Bytes hash = token_hash(token);
  VELTO_TRY(statement.bind_all(ByteView(hash)));
  if (!VELTO_TRY(statement.step())) return refuse(401, "TOKEN_INVALID", "Jeton de session inconnu");
  const std::string user_id = VELTO_TRY(statement.row().text(0));
  const auto expires_at = static_cast<std::uint64_t>(VELTO_TRY(statement.row().integer(1)));
  // The expiry second itself is already too late: with expires_at 1000, a request at 999 passes
  // and one at 1000 is refused.
  if (access.now() >= expires_at) return refuse(401, "TOKEN_EXPIRED", "Jeton de session expiré");
  auto account = VELTO_TRY(find_account(db, user_id));
  // A token whose account is gone gets the same answer as an unknown token.
  if (!account) return refuse(401, "TOKEN_INVALID", "Jeton de session inconnu");
  return std::move(*account);
}

Result<json::Value> json_body(const Request& request) {
  auto value = json::parse_strict(request.body);
  if (!value) return bad_request(fmt::format("Corps JSON illisible : {}", value.error().message()));
  // Valid JSON of another kind, such as an array or a bare number, is refused here, so the member
  // readers below can count on an object.
  if (!value->is_object()) return bad_request("Corps JSON invalide : un objet est attendu");
  return std::move(*value);
}

Result<std::string> text_field(const json::Value& body, std::string_view name) {
  if (auto text = json::text_member(body, name)) return std::move(*text);
  return bad_request(
      fmt::format("Membre « {} » manquant ou invalide : un texte est attendu", name));
}

Result<std::optional<std::string>> optional_text_field(const json::Value& body,
                                                       std::string_view name) {
  // Only an absent member gives an empty optional; one that is present but is not text goes
  // through text_field and is refused.
  if (json::member(body, name) == nullptr) return std::optional<std::string>{};
  return std::optional<std::string>(VELTO_TRY(text_field(body, name)));
}

Result<std::uint64_t> u64_field(const json::Value& body, std::string_view name) {
  if (auto number = json::u64_member(body, name)) return *number;
  return bad_request(
      fmt::format("Membre « {} » manquant ou invalide : un entier positif est attendu", name));
}

Result<std::string> b64_field(const json::Value& body, std::string_view name, std::size_t size,
                              bool exact) {
  std::string text = VELTO_TRY(text_field(body, name));
  auto bytes = crypto::b64_decode(text);
  if (!bytes) {
    return bad_request(fmt::format("Membre « {} » invalide : {}", name, bytes.error().message()));
  }
  // With size 32 and exact, 31 or 33 bytes are refused; with size 40 and not exact, 39 are refused
  // and 40 or more pass. The count is of decoded bytes, not of base64 characters.
  if (exact ? bytes->size() != size : bytes->size() < size) {
    return bad_request(fmt::format("Membre « {} » invalide : {} octets pour {}{} attendus", name,
                                   bytes->size(), exact ? "" : "au moins ", size));
  }
  return text;
}

Result<NameFields> name_fields(const json::Value& body) {
  // One member at a time: an early return from inside a braced initialiser would leak the
  // members already made.
  NameFields fields;
  fields.name_enc = VELTO_TRY(b64_field(body, "name_enc", crypto::kEnvelopeOverhead, false));
  fields.name_hmac = VELTO_TRY(b64_field(body, "name_hmac", 32));
  return fields;
}

Result<ItemChange> item_change(const json::Value& body, bool move,
                               std::string_view destination_member, std::string_view key_member) {
  ItemChange change;
  change.names = VELTO_TRY(name_fields(body));
  // A rename doesn't look at the destination and key members, so a body that carries them is not
  // refused for it.
  if (move) {
    change.destination = VELTO_TRY(text_field(body, destination_member));
    change.wrapped_key = VELTO_TRY(b64_field(body, key_member, crypto::kWrappedKeySize));
  }
  return change;
}

Result<void> commit_then_remove_chunks(StoreAccess& access, sqlite::Transaction& tx,
                                       const std::vector<std::string>& refs) {
  VELTO_TRY(tx.commit());
  // Fetched while the access still holds the lock, because the removal below runs without it. Once
  // the commit has succeeded the result is success, even if a file could not be unlinked.
  const std::filesystem::path chunk_dir = access.chunk_dir();
  access.unlock();
  remove_chunk_files(chunk_dir, refs);
  return {};
}

Result<FolderRow> owned_folder(sqlite::Connection& db, const AccountRow& account,
                               std::string_view folder_id, std::string_view what) {
  auto folder = VELTO_TRY(find_folder(db, account.user_id, folder_id));
  if (!folder) return refuse(404, "FOLDER_NOT_FOUND", fmt::format("{} introuvable", what));
  return std::move(*folder);
}

Result<void> refuse_taken_name(sqlite::Connection& db, std::string_view parent_id,
                               std::string_view name_hmac, std::string_view except_id) {
  // Folders and files share one set of names within a parent, hence the two halves of the query.
  // Leaving out ?3 lets an item keep its own name in a rename. The query only looks and reserves
  // nothing, so the caller's write must follow under the same lock or transaction.
  auto statement = VELTO_TRY(db.prepare_cached(
      "SELECT 1 FROM folders WHERE parent_id = ?1 AND name_hmac = ?2 AND folder_id <> ?3 "
      "UNION ALL SELECT 1 FROM files WHERE folder_id = ?1 AND name_hmac = ?2 AND file_id <> ?3 "
      "LIMIT 1"));
  VELTO_TRY(statement.bind_all(parent_id, name_hmac, except_id));
  if (!VELTO_TRY(statement.step())) return {};
  return refuse(409, "NAME_EXISTS", "Un élément de ce dossier porte déjà ce nom");
}

std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  // from_chars takes neither a sign nor spaces for an unsigned type, and reports an overflow.
  if (text.size() > 1 && text[0] == '0') return std::nullopt;
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, ec] = std::from_chars(text.data(), end, value);
  // Both tests are needed: empty text and 18446744073709551616 set ec, while "12a" parses as 12
  // and is caught because stop falls short of the end. "0" passes, "007" was refused above.
  if (ec != std::errc() || stop != end) return std::nullopt;
  return value;
}

bool is_uuid_text(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    // The hyphens at 8, 13, 18 and 23 split the text into groups of 8, 4, 4, 4 and 12. Uppercase
    // digits are refused, and the version and variant digits are not checked.
    if (hyphen_place ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

// 32 bytes are 256 bits; at 6 bits a character that takes 43 characters, the last one only partly
// used.
std::string random_secret_text() {
  std::uint8_t bytes[32];
  crypto::fill_random(bytes);
  return crypto::b64url_encode(bytes);
}

// Unsalted on purpose of lookup: the same token must give the same hash each time, or authenticate
// could not find its row by equality.
Bytes token_hash(std::string_view token) {
  Bytes hash(crypto_hash_sha256_BYTES);
  crypto_hash_sha256(hash.data(), reinterpret_cast<const unsigned char*>(token.data()),
                     token.size());
  return hash;
}

}  // namespace velto::devservice
