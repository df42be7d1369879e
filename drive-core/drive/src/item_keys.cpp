/*
 * Resolves the keys of folders and files, and uses them to open server records or to seal names
 * for sending. Item keys travel wrapped under the key of the folder above, so folder_key and
 * file_key may send requests to climb to a key already held. The functions that open a record read
 * nothing but the drive's key cache, so the parent folder's key must be there before they are
 * called. Keys unwrapped here go into that cache, which spares later children and siblings the
 * climb.
 */
#include "drive-core/drive/item_keys.h"

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <set>
#include <vector>

#include "drive-core/api/endpoints.h"
#include "drive-core/api/typed_requests.h"
#include "drive-core/crypto/base64.h"
#include "drive-core/crypto/chunk_container.h"
#include "drive-core/crypto/encrypted_name.h"
#include "drive-core/crypto/envelope.h"
#include "drive-core/crypto/name_digest.h"
#include "drive-core/crypto/name_keys.h"
#include "drive-core/drive/session.h"

namespace velto::drive {
namespace {

// Callers pass the id of the key's own item as context, the same id wrapped_b64 is given when the
// key is sealed for sending.
Result<crypto::SecretKey> unwrap_b64(const crypto::SecretKey& kek, std::string_view context,
                                     std::string_view wrapped_text) {
  Bytes wrapped = VELTO_TRY(crypto::b64_decode(wrapped_text));
  return crypto::unwrap_key(kek, context, wrapped);
}

// The name is sealed under a key derived from the parent folder's key, not from the item's own.
Result<std::string> open_name(const crypto::SecretKey& parent_key, std::string_view item_id,
                              std::string_view name_enc) {
  crypto::NameKeys keys = crypto::derive_name_keys(parent_key);
  Bytes sealed = VELTO_TRY(crypto::b64_decode(name_enc));
  return crypto::decrypt_name(keys.enc_key, item_id, sealed);
}

}  // namespace

// With R cached and C under B under A under R, this requests C, B and A, stops because A's parent
// R is cached, then unwraps A with R's key, B with A's and C with B's.
Result<crypto::SecretKey> folder_key(const Drive& drive, std::string_view folder_id,
                                     std::stop_token stop) {
  if (auto cached = drive.cached_folder_key(folder_id)) return *cached;

  // Walk up by requests until a cached ancestor, then unwrap down, caching each key.
  struct Pending {
    std::string id;
    std::string wrapped_key;
  };
  std::vector<Pending> chain;
  std::set<std::string, std::less<>> met;
  std::string current(folder_id);
  std::optional<crypto::SecretKey> key;
  for (;;) {
    // Checked before each request, so one call looks up at most kMaxFolderDepth folders, however
    // long the chain the server describes.
    if (chain.size() >= kMaxFolderDepth) {
      return fail(fmt::format("Chaîne de dossiers trop profonde à partir de {}", folder_id));
    }
    met.insert(current);
    const std::string path = api::endpoints::folder(current);
    json::Value answer = VELTO_TRY(authed_request(drive, api::Method::Get, path, nullptr, stop));
    auto read = api::FolderJson::from_value(answer);
    if (!read) return fail(api::detail::unexpected_answer(path, read.error(), answer.dump()));
    api::FolderJson record = std::move(*read);
    // Without a parent there is no key to unwrap this one with, so such a folder resolves only
    // when its own key is already cached.
    if (!record.parent_id) return fail(fmt::format("Clé du dossier {} inconnue", current));
    chain.push_back({current, std::move(record.wrapped_key)});
    std::string parent = std::move(*record.parent_id);
    if ((key = drive.cached_folder_key(parent))) break;
    // Also catches a folder named as its own parent, since current is in the set before its record
    // is read.
    if (met.contains(parent)) {
      return fail(fmt::format("Dossiers parents en boucle à partir de {}", folder_id));
    }
    current = std::move(parent);
  }
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    // The chain runs from the requested folder upwards, so it is taken in reverse: key holds the
    // parent's key before this line and the folder's own after it.
    key = VELTO_TRY(unwrap_b64(*key, it->id, it->wrapped_key));
    drive.remember_folder_key(it->id, *key);
  }
  return *key;
}

// The folder id and the wrapped key matter only when the file's key is not cached yet.
Result<crypto::SecretKey> file_key(const Drive& drive, std::string_view file_id,
                                   std::string_view folder_id, std::string_view wrapped_fek,
                                   std::stop_token stop) {
  if (auto cached = drive.cached_file_key(file_id)) return *cached;
  crypto::SecretKey kek = VELTO_TRY(folder_key(drive, folder_id, stop));
  crypto::SecretKey key = VELTO_TRY(unwrap_b64(kek, file_id, wrapped_fek));
  drive.remember_file_key(file_id, key);
  return key;
}

Result<json::Value> name_fields(const Drive& drive, std::string_view parent_id,
                                std::string_view item_id, std::string_view name,
                                std::stop_token stop) {
  crypto::SecretKey parent_key = VELTO_TRY(folder_key(drive, parent_id, stop));
  crypto::NameKeys keys = crypto::derive_name_keys(parent_key);
  json::Value fields = json::Value::object();
  fields["name_enc"] = crypto::b64_encode(crypto::encrypt_name(keys.enc_key, item_id, name));
  // Unlike the encrypted name, the digest takes no item id: it is computed from the parent's keys
  // and the name alone.
  fields["name_hmac"] = crypto::b64_encode(crypto::name_hmac(keys, name));
  return fields;
}

// Sends no request: a parent whose key is not cached is an error, which is why walk_records goes
// top-down and open_change calls folder_key first.
Result<RemoteFolder> open_folder_json(const Drive& drive, const api::FolderJson& record) {
  if (!record.parent_id) {
    return RemoteFolder{record.folder_id, "", std::nullopt, record.created_at};
  }
  auto parent_key = drive.cached_folder_key(*record.parent_id);
  if (!parent_key) return fail("Clé du dossier parent inconnue");
  crypto::SecretKey key = VELTO_TRY(unwrap_b64(*parent_key, record.folder_id, record.wrapped_key));
  // Cached so that the folder's children can be opened next.
  drive.remember_folder_key(record.folder_id, key);
  std::string name =
      VELTO_TRY(open_name(*parent_key, record.folder_id, record.name_enc.value_or("")));
  return RemoteFolder{record.folder_id, std::move(name), record.parent_id, record.created_at};
}

Result<RemoteFile> open_file_json(const Drive& drive, const api::FileJson& record) {
  // A stored size no chunks can hold is no size at all; above 2^63 - 1 it would also wrap where
  // it is kept as a signed number. The chunk bound is the tighter one.
  const std::uint64_t largest =
      static_cast<std::uint64_t>(crypto::chunk_plain_size + crypto::kChunkOverhead) *
      record.chunk_count;
  // Runs before any key work, so a refused record leaves no key in the cache. With a chunk count
  // of 0 the bound is 0, and only size 0 passes.
  if (record.size > largest ||
      record.size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return fail(fmt::format("Taille impossible : {} octets pour {} morceaux", record.size,
                            record.chunk_count));
  }
  // This local hides the function folder_key, so the key comes from the cache or not at all.
  auto folder_key = drive.cached_folder_key(record.folder_id);
  if (!folder_key) return fail("Clé du dossier inconnue");
  crypto::SecretKey key = VELTO_TRY(unwrap_b64(*folder_key, record.file_id, record.wrapped_fek));
  drive.remember_file_key(record.file_id, key);
  std::string name = VELTO_TRY(open_name(*folder_key, record.file_id, record.name_enc));
  // The stored size counts the overhead of each chunk: 3 chunks give a plain size of size - 3 *
  // kChunkOverhead, or 0 when the stored size does not exceed that overhead.
  const std::uint64_t overhead =
      static_cast<std::uint64_t>(crypto::kChunkOverhead) * record.chunk_count;
  return RemoteFile{.id = record.file_id,
                    .folder_id = record.folder_id,
                    .name = std::move(name),
                    .size = record.size > overhead ? record.size - overhead : 0,
                    .created_at = record.created_at,
                    .chunk_count = record.chunk_count};
}

}  // namespace velto::drive
