/*
 * Turns rows of the store into structs, structs into rows and JSON, and keeps the change log
 * beside them. The finders select the columns named by the header's constants and hand the current
 * row to the `*_from_row` readers, which take them by position. A lookup without a row succeeds
 * with an empty optional, so callers can tell absence from a database error. Nothing here opens a
 * transaction: a caller that changes an item and logs the change has to group the calls itself.
 */
#include "records.h"

namespace velto::devservice {
namespace {

// SQLite integers are signed 64-bit. A value from 2^63 up is stored as a negative number, and the
// cast back in the row readers restores it.
std::int64_t as_int(std::uint64_t value) { return static_cast<std::int64_t>(value); }

}  // namespace

// Positions follow `kFolderColumns`, so a change in one needs the same change in the other.
// `first` is the offset of `folder_id`: with `first` = 2, `created_at` is read from column 8.
Result<FolderRow> folder_from_row(const sqlite::Row& row, int first) {
  FolderRow f;
  f.folder_id = VELTO_TRY(row.text(first));
  f.user_id = VELTO_TRY(row.text(first + 1));
  // A root folder has no parent and no name, so these three columns are read as optional; the
  // others must hold a value.
  f.parent_id = VELTO_TRY(row.optional_text(first + 2));
  f.wrapped_key = VELTO_TRY(row.text(first + 3));
  f.name_enc = VELTO_TRY(row.optional_text(first + 4));
  f.name_hmac = VELTO_TRY(row.optional_text(first + 5));
  f.created_at = static_cast<std::uint64_t>(VELTO_TRY(row.integer(first + 6)));
  return f;
}

// Positions follow `kFileColumns` and `kFileListColumns` alike. The latter puts an empty text in
// the last place, so a row from a listing has an empty `file_index` and must not be used where the
// index matters.
Result<FileRow> file_from_row(const sqlite::Row& row, int first) {
  FileRow f;
  f.file_id = VELTO_TRY(row.text(first));
  f.user_id = VELTO_TRY(row.text(first + 1));
  f.folder_id = VELTO_TRY(row.text(first + 2));
  f.wrapped_fek = VELTO_TRY(row.text(first + 3));
  f.name_enc = VELTO_TRY(row.text(first + 4));
  f.name_hmac = VELTO_TRY(row.text(first + 5));
  f.size = static_cast<std::uint64_t>(VELTO_TRY(row.integer(first + 6)));
  f.chunk_count = static_cast<std::uint32_t>(VELTO_TRY(row.integer(first + 7)));
  f.created_at = static_cast<std::uint64_t>(VELTO_TRY(row.integer(first + 8)));
  f.file_index = VELTO_TRY(row.text(first + 9));
  return f;
}

Result<std::optional<std::string>> find_user_id(sqlite::Connection& db, std::string_view username) {
  auto statement = VELTO_TRY(db.prepare_cached("SELECT user_id FROM accounts WHERE username = ?"));
  VELTO_TRY(statement.bind_all(username));
  // No row means an unknown username, which is a successful empty result and not an error.
  if (!VELTO_TRY(statement.step())) return std::optional<std::string>{};
  return std::optional<std::string>(VELTO_TRY(statement.row().text(0)));
}

Result<std::optional<AccountRow>> find_account(sqlite::Connection& db, std::string_view user_id) {
  auto statement = VELTO_TRY(db.prepare_cached(
      "SELECT user_id, username, root_folder_id, public_key FROM accounts WHERE user_id = ?"));
  VELTO_TRY(statement.bind_all(user_id));
  if (!VELTO_TRY(statement.step())) return std::optional<AccountRow>{};
  auto row = statement.row();
  AccountRow account;
  account.user_id = VELTO_TRY(row.text(0));
  account.username = VELTO_TRY(row.text(1));
  account.root_folder_id = VELTO_TRY(row.text(2));
  account.public_key = VELTO_TRY(row.blob(3));
  return account;
}

Result<std::optional<FolderRow>> find_folder(sqlite::Connection& db, std::string_view user_id,
                                             std::string_view folder_id) {
  // Built once, on the first call, and the same text then serves each later lookup in the
  // statement cache.
  static const std::string sql =
      std::string("SELECT ") + kFolderColumns + " FROM folders WHERE folder_id = ? AND user_id = ?";
  auto statement = VELTO_TRY(db.prepare_cached(sql));
  // Binds follow the placeholders, item first and owner second, the reverse of this function's
  // parameters. Both are texts, so a swap would compile and simply find nothing.
  VELTO_TRY(statement.bind_all(folder_id, user_id));
  if (!VELTO_TRY(statement.step())) return std::optional<FolderRow>{};
  return std::optional<FolderRow>(VELTO_TRY(folder_from_row(statement.row())));
}

Result<std::optional<FileRow>> find_file(sqlite::Connection& db, std::string_view user_id,
                                         std::string_view file_id) {
  static const std::string sql =
      std::string("SELECT ") + kFileColumns + " FROM files WHERE file_id = ? AND user_id = ?";
  auto statement = VELTO_TRY(db.prepare_cached(sql));
  VELTO_TRY(statement.bind_all(file_id, user_id));
  if (!VELTO_TRY(statement.step())) return std::optional<FileRow>{};
  return std::optional<FileRow>(VELTO_TRY(file_from_row(statement.row())));
}

Result<void> insert_folder(sqlite::Connection& db, const FolderRow& f) {
  auto statement = VELTO_TRY(db.prepare_cached(
      "INSERT INTO folders (folder_id, user_id, parent_id, wrapped_key, name_enc, name_hmac, "
      "created_at) VALUES (?, ?, ?, ?, ?, ?, ?)"));
  // The values must keep the order of the column list above; most are texts, so the compiler would
  // not notice two of them exchanged.
  VELTO_TRY(statement.bind_all(f.folder_id, f.user_id, f.parent_id, f.wrapped_key, f.name_enc,
                               f.name_hmac, as_int(f.created_at)));
  return statement.run();
}

Result<void> insert_file(sqlite::Connection& db, const FileRow& f) {
  auto statement = VELTO_TRY(db.prepare_cached(
      "INSERT INTO files (file_id, user_id, folder_id, wrapped_fek, name_enc, name_hmac, size, "
      "chunk_count, created_at, file_index) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
  // `chunk_count` is 32 bits wide, so its braced widening loses nothing, while the 64-bit fields
  // need `as_int`.
  VELTO_TRY(statement.bind_all(f.file_id, f.user_id, f.folder_id, f.wrapped_fek, f.name_enc,
                               f.name_hmac, as_int(f.size), std::int64_t{f.chunk_count},
                               as_int(f.created_at), f.file_index));
  return statement.run();
}

// `user_id` and `name_hmac` are left out of the record. For the root folder the `parent_id` and
// `name_enc` keys are absent, not null.
json::Value folder_json(const FolderRow& folder) {
  json::Value record = {{"folder_id", folder.folder_id},
                        {"wrapped_key", folder.wrapped_key},
                        {"created_at", folder.created_at}};
  if (folder.parent_id) record["parent_id"] = *folder.parent_id;
  if (folder.name_enc) record["name_enc"] = *folder.name_enc;
  return record;
}

// The record carries neither `user_id`, `name_hmac` nor `file_index`, so a row read with
// `kFileListColumns` serves as well as a full one.
json::Value file_json(const FileRow& file) {
  return {{"file_id", file.file_id},
          {"folder_id", file.folder_id},
          {"wrapped_fek", file.wrapped_fek},
          {"name_enc", file.name_enc},
          {"size", file.size},
          {"chunk_count", file.chunk_count},
          {"created_at", file.created_at}};
}

Result<void> log_upsert(sqlite::Connection& db, std::string_view user_id, std::string_view kind,
                        std::string_view item_id, const json::Value& record,
                        std::optional<std::string_view> ref_id) {
  auto statement = VELTO_TRY(
      db.prepare_cached("INSERT INTO changes (user_id, item_id, kind, op, record, ref_id) "
                        "VALUES (?, ?, ?, 'upsert', ?, ?)"));
  // The statement takes `item_id` before `kind`, unlike the parameters. The record is stored as
  // text, so later changes to the item do not alter this entry.
  VELTO_TRY(statement.bind_all(user_id, item_id, kind, record.dump(), ref_id));
  return statement.run();
}

Result<void> log_delete(sqlite::Connection& db, std::string_view user_id, std::string_view kind,
                        std::string_view item_id) {
  auto statement = VELTO_TRY(db.prepare_cached(
      "INSERT INTO changes (user_id, item_id, kind, op) VALUES (?, ?, ?, 'delete')"));
  VELTO_TRY(statement.bind_all(user_id, item_id, kind));
  return statement.run();
}

// SUM over no rows is NULL, hence the COALESCE to 0. Files of 100 and 250 bytes give `used_bytes`
// 350 and `file_count` 2.
Result<Usage> account_usage(sqlite::Connection& db, std::string_view user_id) {
  auto statement = VELTO_TRY(
      db.prepare_cached("SELECT COALESCE(SUM(size), 0), COUNT(*) FROM files WHERE user_id = ?"));
  VELTO_TRY(statement.bind_all(user_id));
  // An aggregate without GROUP BY yields one row even for an account with no files, so only the
  // error of the step matters.
  VELTO_TRY(statement.step());
  Usage usage;
  usage.used_bytes = static_cast<std::uint64_t>(VELTO_TRY(statement.row().integer(0)));
  usage.file_count = static_cast<std::uint64_t>(VELTO_TRY(statement.row().integer(1)));
  return usage;
}

Result<std::uint64_t> last_change(sqlite::Connection& db) {
  auto statement = VELTO_TRY(db.prepare_cached("SELECT COALESCE(MAX(seq), 0) FROM changes"));
  VELTO_TRY(statement.step());
  return static_cast<std::uint64_t>(VELTO_TRY(statement.row().integer(0)));
}

// The references are read first, because the DELETE below removes the rows that hold them. They
// are returned as found, repeats included.
Result<std::vector<std::string>> remove_file(sqlite::Connection& db, const FileRow& file) {
  auto refs =
      VELTO_TRY(query_texts(db, "SELECT ref FROM file_chunks WHERE file_id = ?", file.file_id));
  VELTO_TRY(db.execute("DELETE FROM file_chunks WHERE file_id = ?", file.file_id));
  VELTO_TRY(db.execute("DELETE FROM files WHERE file_id = ?", file.file_id));
  return refs;
}

// Same order as `remove_file`: references first, then chunk rows, then the session. An unknown
// `upload_id` deletes nothing and gives an empty list.
Result<std::vector<std::string>> remove_upload(sqlite::Connection& db, std::string_view upload_id) {
  auto refs =
      VELTO_TRY(query_texts(db, "SELECT ref FROM upload_chunks WHERE upload_id = ?", upload_id));
  VELTO_TRY(db.execute("DELETE FROM upload_chunks WHERE upload_id = ?", upload_id));
  VELTO_TRY(db.execute("DELETE FROM uploads WHERE upload_id = ?", upload_id));
  return refs;
}

}  // namespace velto::devservice
