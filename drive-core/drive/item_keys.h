// The key tree of the remote drive: the root key unwraps the root folder's key, every folder key
// unwraps the keys of its children and gives the name keys of their names. These operations
// resolve folder and file keys through the drive's caches (fetching folder records when a key is
// missing), build the encrypted name members of a request, and decrypt the folder and file
// records of the listing and the change feed. Every key learned is cached for the drive's life.
// Blocking where they may send requests; safe from any thread.
#pragma once

#include <cstddef>
#include <stop_token>
#include <string_view>

#include "drive-core/api/wire_records.h"
#include "drive-core/base/error.h"
#include "drive-core/base/json.h"
#include "drive-core/crypto/secret_key.h"
#include "drive-core/drive/drive.h"
#include "drive-core/drive/remote_records.h"

namespace velto::drive {

// Deepest chain of uncached ancestors `folder_key` walks before giving up.
inline constexpr std::size_t kMaxFolderDepth = 4096;

// The folder's key: from the cache, else GET /v1/folders/{id} (through `authed_request`) for it
// and each uncached ancestor in turn, then unwrapping downwards, caching every key. Errors:
//   "Clé du dossier {id} inconnue" when a fetched record has no parent (`id` is that folder's);
//   "Dossiers parents en boucle à partir de {id}" when the parent links come back to a folder
//   already met, and "Chaîne de dossiers trop profonde à partir de {id}" beyond kMaxFolderDepth
//   (`id` the folder asked for);
//   the requests' `ApiError`, base64 and unwrap errors, unchanged.
[[nodiscard]] Result<crypto::SecretKey> folder_key(const Drive& drive, std::string_view folder_id,
                                                   std::stop_token stop = {});

// The file's key: from the cache (the other arguments then unused), else `wrapped_fek` unwrapped
// under `folder_key(folder_id)` with the file id as context.
[[nodiscard]] Result<crypto::SecretKey> file_key(const Drive& drive, std::string_view file_id,
                                                 std::string_view folder_id,
                                                 std::string_view wrapped_fek,
                                                 std::stop_token stop = {});

// {"name_enc", "name_hmac"} of `name` for item `item_id` inside folder `parent_id`: the name
// sealed under the parent's name key with the item id as associated data (a fresh nonce each
// call), and its case- and composition-blind digest.
[[nodiscard]] Result<json::Value> name_fields(const Drive& drive, std::string_view parent_id,
                                              std::string_view item_id, std::string_view name,
                                              std::stop_token stop = {});

// Decrypts a listed folder with cached keys only. A record without parent gives an empty name
// and touches no key. Errors: "Clé du dossier parent inconnue", base64, unwrap and name errors
// (the folder's key is cached before its name is decrypted).
[[nodiscard]] Result<RemoteFolder> open_folder_json(const Drive& drive,
                                                    const api::FolderJson& record);

// Decrypts a listed file with cached keys only; its size is the stored size less 45 bytes per
// chunk, floored at 0. Errors: "Clé du dossier inconnue", base64, unwrap and name errors.
[[nodiscard]] Result<RemoteFile> open_file_json(const Drive& drive, const api::FileJson& record);

}  // namespace velto::drive
