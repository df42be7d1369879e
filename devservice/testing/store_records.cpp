/*
 * Reads and overwrites one account's folders, files and chunks directly in the store, without the
 * endpoints and their checks. Database work runs under a StoreAccess, while chunk bodies are read
 * and written after it has been released. Reads give either the JSON record or a StoredFile, which
 * can be altered and handed back to put_file. The writes here add nothing to the change log, so
 * the feed does not learn of them.
 */
#include "devservice/testing/store_records.h"

#include <fmt/format.h>

#include <system_error>
#include <utility>

#include "chunk_files.h"
#include "drive-core/sqlite/transaction.h"
#include "records.h"
#include "store_access.h"

namespace velto::devservice::testing {
namespace {

// SQLite integers are signed 64-bit, so unsigned values are converted before they are bound.
std::int64_t as_int(std::uint64_t value) { return static_cast<std::int64_t>(value); }

// The owner comes from the caller because a StoredFile carries none. The index is turned into text
// for its column, and the chunk references are left out since they go into a table of their own.
FileRow to_row(const StoredFile& file, std::string_view user_id) {
  return FileRow{.file_id = file.file_id,
                 .user_id = std::string(user_id),
                 .folder_id = file.folder_id,
                 .wrapped_fek = file.wrapped_fek,
                 .name_enc = file.name_enc,
                 .name_hmac = file.name_hmac,
                 .size = file.size,
                 .chunk_count = file.chunk_count,
                 .created_at = file.created_at,
                 .file_index = file.index.dump()};
}

// Turns an empty lookup into an error, so that callers can work with the row at once. It takes the
// bare connection, so the caller must already hold a StoreAccess.
Result<FileRow> owned_file(sqlite::Connection& db, std::string_view user_id,
                           std::string_view file_id) {
  auto file = VELTO_TRY(find_file(db, user_id, file_id));
  if (!file) return fail(fmt::format("Fichier {} introuvable", file_id));
  return std::move(*file);
}

// The order by i matters: readers take a reference's place in the list as the chunk's place in the
// file.
Result<std::vector<std::string>> chunk_refs(sqlite::Connection& db, std::string_view file_id) {
  return query_texts(db, "SELECT ref FROM file_chunks WHERE file_id = ? ORDER BY i", file_id);
}

}  // namespace

// Keeps a reference, so the store must outlive this object. The user id is not checked here.
StoreRecords::StoreRecords(Store& store, std::string user_id)
    : store_(store), user_id_(std::move(user_id)) {}

// A folder with the same id is replaced as a whole row, so each column takes the value given here
// and nothing of the old row remains.
Result<void> StoreRecords::put_folder(const StoredFolder& folder) {
  StoreAccess access(store_);
  return access.db().execute(
      "INSERT OR REPLACE INTO folders (folder_id, user_id, parent_id, wrapped_key, name_enc, "
      "name_hmac, created_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
      folder.folder_id, user_id_, folder.parent_id, folder.wrapped_key, folder.name_enc,
      folder.name_hmac, as_int(folder.created_at));
}

Result<void> StoreRecords::put_file(const StoredFile& file) {
  const FileRow row = to_row(file, user_id_);
  StoreAccess access(store_);
  auto& db = access.db();
  auto tx = VELTO_TRY(sqlite::Transaction::begin(db));
  // The old chunk rows go first. Otherwise the new ones would clash on (file_id, i), and replacing
  // three chunks with two would leave the row of index 2 behind.
  VELTO_TRY(db.execute("DELETE FROM file_chunks WHERE file_id = ?", row.file_id));
  VELTO_TRY(db.execute("DELETE FROM files WHERE file_id = ?", row.file_id));
  VELTO_TRY(insert_file(db, row));
  for (std::size_t i = 0; i < file.chunk_refs.size(); ++i) {
    // Only the reference is recorded: the size is set to 0 and no chunk file is written. A
    // reference already used by another file breaks the UNIQUE rule, and the call then returns
    // before the commit.
    VELTO_TRY(db.execute("INSERT INTO file_chunks (file_id, i, ref, size) VALUES (?, ?, ?, 0)",
                         row.file_id, static_cast<std::int64_t>(i), file.chunk_refs[i]));
  }
  return tx.commit();
}

Result<json::Value> StoreRecords::folder(std::string_view folder_id) {
  StoreAccess access(store_);
  auto folder = VELTO_TRY(find_folder(access.db(), user_id_, folder_id));
  if (!folder) return fail(fmt::format("Dossier {} introuvable", folder_id));
  return folder_json(*folder);
}

Result<json::Value> StoreRecords::file(std::string_view file_id) {
  StoreAccess access(store_);
  auto& db = access.db();
  const FileRow file = VELTO_TRY(owned_file(db, user_id_, file_id));
  auto account = VELTO_TRY(find_account(db, user_id_));
  if (!account) return fail(fmt::format("Compte {} introuvable", user_id_));
  // Starts from the common file record and adds the parsed index, the author's name and the chunk
  // references.
  json::Value record = file_json(file);
  record["index"] = VELTO_TRY(json::parse_strict(file.file_index));
  record["author_username"] = account->username;
  json::Value refs = json::Value::array();
  for (const std::string& ref : VELTO_TRY(chunk_refs(db, file.file_id))) {
    // Each reference is wrapped in an array of its own, so refs a and b give [["a"], ["b"]].
    refs.push_back(json::Value::array({ref}));
  }
  record["chunk_refs"] = std::move(refs);
  return record;
}

// The reverse of to_row, with the chunk references added: the index text becomes a JSON value
// again.
Result<StoredFile> StoreRecords::file_row(std::string_view file_id) {
  StoreAccess access(store_);
  auto& db = access.db();
  const FileRow file = VELTO_TRY(owned_file(db, user_id_, file_id));
  json::Value index = VELTO_TRY(json::parse_strict(file.file_index));
  std::vector<std::string> refs = VELTO_TRY(chunk_refs(db, file.file_id));
  return StoredFile{.file_id = file.file_id,
                    .folder_id = file.folder_id,
                    .wrapped_fek = file.wrapped_fek,
                    .name_enc = file.name_enc,
                    .name_hmac = file.name_hmac,
                    .size = file.size,
                    .chunk_count = file.chunk_count,
                    .created_at = file.created_at,
                    .index = std::move(index),
                    .chunk_refs = std::move(refs)};
}

// Returns the sealed bodies in chunk order. The first one that cannot be read ends the call with
// its error, so no partial list is returned.
Result<std::vector<std::string>> StoreRecords::chunks(std::string_view file_id) {
  std::vector<std::string> refs;
  std::filesystem::path dir;
  {
    // The block limits the lock to the queries; the references and the folder's path are copied
    // out for use after it.
    StoreAccess access(store_);
    const FileRow file = VELTO_TRY(owned_file(access.db(), user_id_, file_id));
    refs = VELTO_TRY(chunk_refs(access.db(), file.file_id));
    dir = access.chunk_dir();
  }
  std::vector<std::string> sealed;
  sealed.reserve(refs.size());
  for (const std::string& ref : refs) sealed.push_back(VELTO_TRY(read_chunk_file(dir, ref)));
  return sealed;
}

// Changes only the bytes on disk. The chunk's reference, its recorded size and the file's index
// stay as they were, so they may no longer match the new content.
Result<void> StoreRecords::replace_chunk(std::string_view file_id, std::uint32_t index,
                                         std::string_view sealed) {
  std::vector<std::string> refs;
  std::filesystem::path dir;
  {
    StoreAccess access(store_);
    const FileRow file = VELTO_TRY(owned_file(access.db(), user_id_, file_id));
    // (file_id, i) is the primary key, so this gives one reference, or none when the index lies
    // past the file's last chunk.
    refs = VELTO_TRY(query_texts(access.db(),
                                 "SELECT ref FROM file_chunks WHERE file_id = ? AND i = ?",
                                 file.file_id, std::int64_t{index}));
    dir = access.chunk_dir();
  }
  if (refs.empty())
    return fail(fmt::format("Morceau {} du fichier {} introuvable", index, file_id));
  // Written beside the chunk, then renamed over it: a reader sees the old bytes or the new.
  const std::string temporary = refs.front() + ".nouveau";
  VELTO_TRY(write_chunk_file(dir, temporary, sealed));
  std::error_code ec;
  // Both names are in the same folder, hence on one filesystem, which lets the rename replace the
  // old file in one step.
  std::filesystem::rename(dir / temporary, dir / refs.front(), ec);
  if (ec) {
    // The message is saved first because the removal below reuses ec and would overwrite the
    // cause.
    const std::string cause = ec.message();
    std::filesystem::remove(dir / temporary, ec);
    return fail(fmt::format("Remplacement du morceau {} : {}", refs.front(), cause));
  }
  return {};
}

Result<std::size_t> StoreRecords::open_uploads() {
  StoreAccess access(store_);
  auto statement = VELTO_TRY(access.db().prepare("SELECT COUNT(*) FROM uploads WHERE user_id = ?"));
  VELTO_TRY(statement.bind_all(user_id_));
  // COUNT(*) gives exactly one row even when nothing matches, so the result of the step needs no
  // test and no uploads reads as 0.
  VELTO_TRY(statement.step());
  return static_cast<std::size_t>(VELTO_TRY(statement.row().integer(0)));
}

}  // namespace velto::devservice::testing
