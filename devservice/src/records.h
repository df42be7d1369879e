// The rows of the store's tables that several endpoints share, their JSON records as the
// service sends them, and the statements on them. Every function takes the connection of a
// StoreAccess, so the store's lock is held.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drive-core/base/bytes.h"
#include "drive-core/base/error.h"
#include "drive-core/base/json.h"
#include "drive-core/sqlite/connection.h"

namespace velto::devservice {

struct AccountRow {
  std::string user_id;
  std::string username;
  std::string root_folder_id;
  Bytes public_key;
};

struct FolderRow {
  std::string folder_id{};
  std::string user_id{};
  std::optional<std::string> parent_id{};  // none for the root folder
  std::string wrapped_key{};               // base64
  std::optional<std::string> name_enc{};   // base64; none for the root folder
  std::optional<std::string> name_hmac{};  // base64; none for the root folder
  std::uint64_t created_at = 0;
};

struct FileRow {
  std::string file_id;
  std::string user_id;
  std::string folder_id;
  std::string wrapped_fek;  // base64
  std::string name_enc;     // base64
  std::string name_hmac;    // base64
  std::uint64_t size = 0;   // all chunk containers together
  std::uint32_t chunk_count = 0;
  std::uint64_t created_at = 0;
  std::string file_index;  // the signed index, JSON text
};

// The columns of the two rows in the order the readers take them; listings, which need no
// index, take kFileListColumns.
inline constexpr const char* kFolderColumns =
    "folder_id, user_id, parent_id, wrapped_key, name_enc, name_hmac, created_at";
inline constexpr const char* kFileColumns =
    "file_id, user_id, folder_id, wrapped_fek, name_enc, name_hmac, size, chunk_count, "
    "created_at, file_index";
inline constexpr const char* kFileListColumns =
    "file_id, user_id, folder_id, wrapped_fek, name_enc, name_hmac, size, chunk_count, "
    "created_at, '' AS file_index";

// Reads the columns above from column `first` on.
Result<FolderRow> folder_from_row(const sqlite::Row& row, int first = 0);
Result<FileRow> file_from_row(const sqlite::Row& row, int first = 0);

// The texts of the first column of a query, its parameters bound in order.
template <class... Args>
Result<std::vector<std::string>> query_texts(sqlite::Connection& db, std::string_view sql,
                                             const Args&... parameters) {
  std::vector<std::string> out;
  auto statement = VELTO_TRY(db.prepare_cached(sql));
  VELTO_TRY(statement.bind_all(parameters...));
  while (VELTO_TRY(statement.step())) out.push_back(VELTO_TRY(statement.row().text(0)));
  return out;
}

Result<std::optional<std::string>> find_user_id(sqlite::Connection& db, std::string_view username);
Result<std::optional<AccountRow>> find_account(sqlite::Connection& db, std::string_view user_id);

// Items of another account are not found.
Result<std::optional<FolderRow>> find_folder(sqlite::Connection& db, std::string_view user_id,
                                             std::string_view folder_id);
Result<std::optional<FileRow>> find_file(sqlite::Connection& db, std::string_view user_id,
                                         std::string_view file_id);

Result<void> insert_folder(sqlite::Connection& db, const FolderRow& folder);
Result<void> insert_file(sqlite::Connection& db, const FileRow& file);

// The records of the tree and of the change feed (FolderJson, FileJson).
json::Value folder_json(const FolderRow& folder);
json::Value file_json(const FileRow& file);

// Appends to the account's change log: an "upsert" with the item's record as it stands now, or a
// "delete" (no record). `kind` is "folder" or "file"; `ref_id` names the file a new version
// replaces.
Result<void> log_upsert(sqlite::Connection& db, std::string_view user_id, std::string_view kind,
                        std::string_view item_id, const json::Value& record,
                        std::optional<std::string_view> ref_id = std::nullopt);
Result<void> log_delete(sqlite::Connection& db, std::string_view user_id, std::string_view kind,
                        std::string_view item_id);

// What the account's stored files take: their sealed bytes and their number.
struct Usage {
  std::uint64_t used_bytes = 0;
  std::uint64_t file_count = 0;
};
Result<Usage> account_usage(sqlite::Connection& db, std::string_view user_id);

// The latest position of the change log, over every account; 0 when it is empty.
Result<std::uint64_t> last_change(sqlite::Connection& db);

// Removes a file's record and chunk rows (the caller logs the change); returns the references
// of its chunks, whose files the caller removes once the transaction has committed.
Result<std::vector<std::string>> remove_file(sqlite::Connection& db, const FileRow& file);

// Removes an upload session and its chunk rows; returns the references of its chunks.
Result<std::vector<std::string>> remove_upload(sqlite::Connection& db, std::string_view upload_id);

}  // namespace velto::devservice
