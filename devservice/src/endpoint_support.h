// What every endpoint of the store needs: refusals and their answers, the bearer token check,
// the reading of JSON bodies and of their members, and the random values the service hands out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "devservice/route_table.h"
#include "devservice/store.h"
#include "drive-core/base/bytes.h"
#include "drive-core/base/error.h"
#include "drive-core/base/json.h"
#include "drive-core/sqlite/transaction.h"
#include "records.h"
#include "store_access.h"

namespace velto::devservice {

// `return refuse(404, "FOLDER_NOT_FOUND", "Dossier introuvable");`
std::unexpected<Error> refuse(int status, std::string_view code, std::string message);
std::unexpected<Error> bad_request(std::string message);  // 400 BAD_REQUEST

// The answer of a failed endpoint: a Refusal as it stands; SQLite's "busy" as 503 STORAGE_BUSY
// with "retry-after" 1; anything else as 500 INTERNAL_ERROR.
Response error_response(const Error& error);

// 400 BAD_REQUEST "{what} invalide : {the UTF-8 fault}" when `text` is not UTF-8.
Result<void> check_utf8(std::string_view text, std::string_view what);

using Endpoint = std::function<Result<Response>(Store&, const Request&, const Instance&)>;
// Adds a route whose handler runs `endpoint` and answers its error with `error_response`. A
// captured segment of the path that is not UTF-8 once decoded is refused first, with
// `check_utf8`.
void add_endpoint(RouteTable& routes, Store& store, std::string method, std::string_view pattern,
                  Endpoint endpoint);

// The account of the request's bearer token: 401 AUTH_REQUIRED without "Authorization: Bearer
// {token}", 401 TOKEN_INVALID for a token the service never gave, 401 TOKEN_EXPIRED for one
// past its expiry.
Result<AccountRow> authenticate(StoreAccess& access, const Request& request);

// The body as one JSON object (a member given twice refused); 400 BAD_REQUEST otherwise.
Result<json::Value> json_body(const Request& request);

// Members of a request body; each missing or malformed one is 400 BAD_REQUEST naming it.
Result<std::string> text_field(const json::Value& body, std::string_view name);
Result<std::optional<std::string>> optional_text_field(const json::Value& body,
                                                       std::string_view name);
Result<std::uint64_t> u64_field(const json::Value& body, std::string_view name);
// A base64 text (canonical padded form) whose bytes have exactly `size` bytes, or at least
// `min_size` when `exact` is false. Returned as the text received.
Result<std::string> b64_field(const json::Value& body, std::string_view name, std::size_t size,
                              bool exact = true);

// The two name members every create, rename, move and commit carries.
struct NameFields {
  std::string name_enc;   // at least an envelope's 40 bytes
  std::string name_hmac;  // 32 bytes
};
Result<NameFields> name_fields(const json::Value& body);

// The body of a rename (the name fields) or of a move (also the destination folder's id in
// `destination_member` and the item's key wrapped anew under it in `key_member`).
struct ItemChange {
  NameFields names;
  std::string destination;  // empty for a rename
  std::string wrapped_key;  // empty for a rename
};
Result<ItemChange> item_change(const json::Value& body, bool move,
                               std::string_view destination_member, std::string_view key_member);

// Commits the transaction, then gives the lock up and removes the chunk files of `refs`: a
// failed commit leaves every chunk in place.
Result<void> commit_then_remove_chunks(StoreAccess& access, sqlite::Transaction& tx,
                                       const std::vector<std::string>& refs);

// The account's folder of that id; 404 FOLDER_NOT_FOUND "{what} introuvable" otherwise.
Result<FolderRow> owned_folder(sqlite::Connection& db, const AccountRow& account,
                               std::string_view folder_id, std::string_view what = "Dossier");

// 409 NAME_EXISTS when a folder or file in `parent_id` other than `except_id` has the digest.
Result<void> refuse_taken_name(sqlite::Connection& db, std::string_view parent_id,
                               std::string_view name_hmac, std::string_view except_id = {});

// A decimal text without sign or leading zeros that fits 64 bits; none otherwise.
std::optional<std::uint64_t> parse_decimal(std::string_view text);

// A UUID in the 36-character lowercase hyphenated form.
bool is_uuid_text(std::string_view text);

// 32 random bytes in URL-safe base64 without padding (43 characters): tokens, challenges and
// chunk references, none of which can be guessed.
std::string random_secret_text();

// SHA-256 of a token: what the store keeps of bearer and upload tokens.
Bytes token_hash(std::string_view token);

}  // namespace velto::devservice
