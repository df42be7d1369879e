// Upload sessions, sealed chunks, commits and the file endpoints. The service sees sizes, counts
// and identifiers in the clear and checks everything it can with them: the chunk sizes follow
// from the session's count and total, every chunk starts with the container header, and the
// commit's signed index must describe exactly the chunks received, under the account's key.
#include <fmt/format.h>

#include <algorithm>

#include "chunk_files.h"
#include "drive-core/crypto/chunk_container.h"
#include "drive-core/crypto/envelope.h"
#include "drive-core/crypto/file_index.h"
#include "drive-core/crypto/uuid.h"
#include "drive-core/sqlite/transaction.h"
#include "endpoint_support.h"
#include "store_endpoints.h"

namespace velto::devservice {
namespace {

// Size of a full chunk as it is sent, sealed in its container, not of its plain content. The size
// sums below are all in sealed bytes, so total_size counts the containers too.
constexpr std::uint64_t kFullChunk = crypto::chunk_container_size(crypto::chunk_plain_size);
// open_upload refuses a larger count before it multiplies by kFullChunk. The bound also lets
// owned_upload read the stored count back into 32 bits without loss.
constexpr std::uint64_t kMaxChunkCount = 5000;

// An open upload as stored. open_upload lets in only a count of at least 1 and a total between the
// two limits it computes, and chunk_size relies on both.
struct UploadRow {
  std::string upload_id;
  std::string folder_id;
  std::string file_id;
  std::uint32_t chunk_count = 0;
  std::uint64_t total_size = 0;

  // Every chunk but the last is full; the last holds the rest.
  [[nodiscard]] std::uint64_t chunk_size(std::uint32_t i) const {
    // `i` must be below chunk_count. With 3 chunks, indexes 0 and 1 give kFullChunk and index 2
    // gives total_size - 2 * kFullChunk; a single chunk takes the whole total. Were the total
    // below the lower limit of open_upload, this unsigned difference could wrap to a huge size.
    return i + 1 < chunk_count ? kFullChunk : total_size - (chunk_count - 1) * kFullChunk;
  }
};

// The order counts: owned_upload reads these columns by position, 0 to 4. The text includes its
// FROM, so a query puts SELECT before it and its WHERE after it.
constexpr const char* kUploadColumns =
    "upload_id, folder_id, file_id, chunk_count, total_size FROM uploads";

// The account's upload of the statement's first parameter (an id or a token's hash).
Result<UploadRow> owned_upload(sqlite::Statement statement, const AccountRow& account) {
  // The caller has bound parameter 1; parameter 2 is the account in both queries. An upload of
  // another account thus gives no row, and the same 404 as one that does not exist.
  VELTO_TRY(statement.bind(2, account.user_id));
  if (!VELTO_TRY(statement.step())) return refuse(404, "UPLOAD_NOT_FOUND", "Envoi introuvable");
  auto row = statement.row();
  UploadRow upload;
  upload.upload_id = VELTO_TRY(row.text(0));
  upload.folder_id = VELTO_TRY(row.text(1));
  upload.file_id = VELTO_TRY(row.text(2));
  upload.chunk_count = static_cast<std::uint32_t>(VELTO_TRY(row.integer(3)));
  upload.total_size = static_cast<std::uint64_t>(VELTO_TRY(row.integer(4)));
  return upload;
}

Result<UploadRow> upload_by_id(sqlite::Connection& db, const AccountRow& account,
                               std::string_view upload_id) {
  static const std::string sql =
      fmt::format("SELECT {} WHERE upload_id = ? AND user_id = ?", kUploadColumns);
  auto statement = VELTO_TRY(db.prepare_cached(sql));
  VELTO_TRY(statement.bind(1, upload_id));
  return owned_upload(std::move(statement), account);
}

Result<UploadRow> upload_by_token(sqlite::Connection& db, const AccountRow& account,
                                  std::string_view token) {
  static const std::string sql =
      fmt::format("SELECT {} WHERE token_hash = ? AND user_id = ?", kUploadColumns);
  auto statement = VELTO_TRY(db.prepare_cached(sql));
  // The uploads table holds the token's hash and not the token, so the search goes by hash. Only a
  // view of it is bound; the named local outlives the call to owned_upload, which runs the
  // statement.
  const Bytes hash = token_hash(token);
  VELTO_TRY(statement.bind(1, ByteView(hash)));
  return owned_upload(std::move(statement), account);
}

Result<FileRow> owned_file(sqlite::Connection& db, const AccountRow& account,
                           std::string_view file_id) {
  // The search takes the user id along with the file id, so a file of another account is answered
  // like a missing one.
  auto file = VELTO_TRY(find_file(db, account.user_id, file_id));
  if (!file) return refuse(404, "FILE_NOT_FOUND", "Fichier introuvable");
  return std::move(*file);
}

Result<Response> open_upload(Store& store, const Request& request, const Instance&) {
  StoreAccess access(store);
  const AccountRow account = VELTO_TRY(authenticate(access, request));
  const json::Value body = VELTO_TRY(json_body(request));
  const std::string folder_id = VELTO_TRY(text_field(body, "folder_id"));
  const std::uint64_t count = VELTO_TRY(u64_field(body, "chunk_count"));
  const std::uint64_t total = VELTO_TRY(u64_field(body, "total_size"));
  if (count == 0 || count > kMaxChunkCount) {
    return refuse(
        400, "INVALID_UPLOAD",
        fmt::format("Nombre de morceaux invalide : {} (de 1 à {})", count, kMaxChunkCount));
  }
  // All chunks but the last must be full, and the last needs at least the container's overhead.
  // For 3 chunks the total goes from 2 * kFullChunk + kChunkOverhead to 3 * kFullChunk, both
  // included. Any total in that range fixes the size of every chunk, which is how put_chunk can
  // check each one alone, in whatever order they arrive.
  const std::uint64_t least = (count - 1) * kFullChunk + crypto::kChunkOverhead;
  if (total < least || total > count * kFullChunk) {
    return refuse(400, "INVALID_UPLOAD",
                  fmt::format("Taille totale {} impossible pour {} morceaux (de {} à {})", total,
                              count, least, count * kFullChunk));
  }
  auto& db = access.db();
  // The folder check, the quota check and the insert share one transaction, so the upload is
  // recorded against the same state it was checked on.
  auto tx = VELTO_TRY(sqlite::Transaction::begin(db));
  VELTO_TRY(owned_folder(db, account, folder_id));
  const Usage usage = VELTO_TRY(account_usage(db, account.user_id));
  const StoreSettings& settings = access.settings();
  // Reaching a limit exactly is allowed: with 900 bytes used of 1000, a total of 100 passes and
  // 101 is refused. The new file counts as one more, so an account already at max_files cannot
  // open an upload.
  if (usage.used_bytes + total > settings.max_bytes || usage.file_count + 1 > settings.max_files) {
    return refuse(403, "QUOTA_EXCEEDED", "Espace du compte insuffisant pour ce fichier");
  }

  // Both ids are chosen here, before any chunk arrives. The client must write them into the index
  // it signs, since index_mismatch compares them at commit, and the file keeps this file_id once
  // committed.
  const std::string upload_id = crypto::new_uuid_string();
  const std::string file_id = crypto::new_uuid_string();
  std::optional<std::string> token;
  std::optional<Bytes> hash;
  // The token leaves in clear only in this answer; the row keeps its hash, so the token cannot be
  // read back later. With the setting off, the row has no hash and the answer no "upload_token",
  // and chunks are addressed by the upload id.
  if (settings.upload_tokens) {
    token = random_secret_text();
    hash = token_hash(*token);
  }
  auto insert = VELTO_TRY(db.prepare_cached(
      "INSERT INTO uploads (upload_id, user_id, folder_id, file_id, chunk_count, total_size, "
      "token_hash) VALUES (?, ?, ?, ?, ?, ?, ?)"));
  VELTO_TRY(insert.bind_all(upload_id, account.user_id, folder_id, file_id,
                            static_cast<std::int64_t>(count), static_cast<std::int64_t>(total),
                            hash));
  VELTO_TRY(insert.run());
  VELTO_TRY(tx.commit());
  json::Value answer = {{"upload_id", upload_id}, {"file_id", file_id}};
  if (token) answer["upload_token"] = *token;
  return Response::json(201, answer);
}

// PUT of one sealed chunk, addressed by the path (`by_token` false) or by the headers
// "X-Upload-Token" and "X-Chunk-Index". Sending a chunk again replaces it.
Result<Response> put_chunk(Store& store, const Request& request, bool by_token) {
  StoreAccess access(store);
  const AccountRow account = VELTO_TRY(authenticate(access, request));
  UploadRow upload;
  std::optional<std::string> index_text;
  if (by_token) {
    const auto token = request.header("x-upload-token");
    // A missing token header is answered like an unknown token.
    if (!token) return refuse(404, "UPLOAD_NOT_FOUND", "Envoi introuvable");
    upload = VELTO_TRY(upload_by_token(access.db(), account, *token));
    index_text = request.header("x-chunk-index");
  } else {
    upload = VELTO_TRY(upload_by_id(access.db(), account, request.params.at("upload_id")));
    index_text = request.params.at("index");
  }
  const auto index = index_text ? parse_decimal(*index_text) : std::nullopt;
  // Text that is absent or not decimal and an index past the end share this refusal. Checking
  // against chunk_count first also makes the cast to 32 bits below lossless.
  if (!index || *index >= upload.chunk_count) {
    return refuse(
        400, "INVALID_CHUNK",
        fmt::format("Index de morceau invalide pour un envoi de {} morceaux", upload.chunk_count));
  }
  const auto i = static_cast<std::uint32_t>(*index);
  // The size must be exact, not just within a limit: commit later compares these sizes with the
  // signed index, and the total of the session holds only if each chunk has its computed size.
  if (request.body.size() != upload.chunk_size(i)) {
    return refuse(400, "INVALID_CHUNK",
                  fmt::format("Morceau {} : {} octets au lieu de {}", i, request.body.size(),
                              upload.chunk_size(i)));
  }
  if (!std::string_view(request.body).starts_with(as_text(crypto::kChunkMagic))) {
    return refuse(400, "INVALID_CHUNK", fmt::format("Morceau {} : en-tête de conteneur absent", i));
  }

  // The body goes to disk without the lock; the upload may be gone when the lock is back.
  const std::string ref = random_secret_text();
  // Taken while the lock is held, because `access` is not used between unlock and lock.
  const std::filesystem::path chunk_dir = access.chunk_dir();
  access.unlock();
  VELTO_TRY(write_chunk_file(chunk_dir, ref, request.body));
  access.lock();
  // A lambda, so that an error inside ends only this step and not put_chunk: the file just written
  // must then be removed, or it would stay on disk with no row naming it. On success it gives the
  // references that the new row replaces.
  auto stored = [&]() -> Result<std::vector<std::string>> {
    auto& db = access.db();
    auto tx = VELTO_TRY(sqlite::Transaction::begin(db));
    // Looked up again because a commit or an abort may have removed the upload while the lock was
    // free. Without this, the insert could leave a chunk row for an upload that is gone. The id
    // comes from the row found earlier, so this also serves the token route.
    VELTO_TRY(upload_by_id(db, account, upload.upload_id));
    // Read before INSERT OR REPLACE overwrites the row, which holds the only note of the old
    // reference. The list is empty when the chunk is sent for the first time.
    auto replaced =
        VELTO_TRY(query_texts(db, "SELECT ref FROM upload_chunks WHERE upload_id = ? AND i = ?",
                              upload.upload_id, std::int64_t{i}));
    VELTO_TRY(db.execute(
        "INSERT OR REPLACE INTO upload_chunks (upload_id, i, ref, size) VALUES (?, ?, ?, ?)",
        upload.upload_id, std::int64_t{i}, ref, static_cast<std::int64_t>(request.body.size())));
    VELTO_TRY(tx.commit());
    return replaced;
  }();
  access.unlock();
  if (!stored) {
    remove_chunk_files(chunk_dir, {ref});
    return std::unexpected(std::move(stored).error());
  }
  // Only after the commit: removing the old file earlier would leave the stored row pointing at
  // nothing if the transaction failed.
  remove_chunk_files(chunk_dir, *stored);
  return Response::json(200, {{"index", i}, {"size", request.body.size()}});
}

// What the commit's index must say of the upload: its ids, its count, each chunk's index and
// size as received, and the total. Empty when it matches.
std::string index_mismatch(const crypto::FileIndex& index, const UploadRow& upload,
                           const std::vector<std::uint64_t>& sizes) {
  // The caller must pass one size per chunk of the upload; commit makes sure of it before the
  // call. The first difference found is the one reported, as text for the error message.
  if (index.v != 1) return fmt::format("version {} inconnue", index.v);
  if (index.file_id != upload.file_id) return "identifiant de fichier différent de l'envoi";
  if (index.upload_id != upload.upload_id) return "identifiant d'envoi différent";
  // Both the announced count and the real number of entries must match. The loop below reads
  // sizes[k] for each entry, so a longer list would run past the end of `sizes`.
  if (index.chunk_count != upload.chunk_count || index.chunks.size() != upload.chunk_count) {
    return fmt::format("{} morceaux annoncés, {} entrées, {} envoyés", index.chunk_count,
                       index.chunks.size(), upload.chunk_count);
  }
  for (std::uint32_t k = 0; k < index.chunks.size(); ++k) {
    // Entries must stand in chunk order, so one that is missing, doubled or swapped is caught
    // here: indexes 0, 2, 1 fail at entry 1.
    if (index.chunks[k].i != k)
      return fmt::format("entrée {} pour le morceau {}", k, index.chunks[k].i);
    if (index.chunks[k].size != sizes[k]) {
      return fmt::format("morceau {} : {} octets annoncés, {} reçus", k, index.chunks[k].size,
                         sizes[k]);
    }
  }
  if (index.total_size != upload.total_size) {
    return fmt::format("taille totale {} au lieu de {}", index.total_size, upload.total_size);
  }
  return {};
}

// The file the commit replaces must still be the account's current version in the upload's
// folder: gone without a trace is FILE_NOT_FOUND; replaced by another version, or moved to
// another folder since, is FILE_CHANGED.
Result<std::optional<FileRow>> replaced_file(sqlite::Connection& db, const AccountRow& account,
                                             const UploadRow& upload,
                                             const std::optional<std::string>& replaces) {
  // No "replaces" in the request means a plain new file: an empty optional is a success here, not
  // an error.
  if (!replaces) return std::optional<FileRow>{};
  auto file = VELTO_TRY(find_file(db, account.user_id, *replaces));
  if (!file) {
    // commit leaves a row here for each file it replaces. If A was replaced by B, a second commit
    // that still names A finds no file A but finds this row, and gets 409 instead of 404: the
    // client learns that a newer version exists.
    const auto newer = VELTO_TRY(
        query_texts(db, "SELECT replaced_by FROM replaced_files WHERE file_id = ? AND user_id = ?",
                    *replaces, account.user_id));
    if (!newer.empty()) {
      return refuse(409, "FILE_CHANGED", "Le fichier à remplacer a changé depuis");
    }
    return refuse(404, "FILE_NOT_FOUND", "Le fichier à remplacer est introuvable");
  }
  if (file->folder_id != upload.folder_id) {
    return refuse(409, "FILE_CHANGED", "Le fichier à remplacer a changé de dossier");
  }
  return file;
}

Result<Response> commit(Store& store, const Request& request, const Instance&) {
  StoreAccess access(store);
  const AccountRow account = VELTO_TRY(authenticate(access, request));
  const json::Value body = VELTO_TRY(json_body(request));
  const NameFields names = VELTO_TRY(name_fields(body));
  const std::string wrapped_fek =
      VELTO_TRY(b64_field(body, "wrapped_fek", crypto::kWrappedKeySize));
  const std::optional<std::string> replaces = VELTO_TRY(optional_text_field(body, "replaces"));
  const json::Value* index_value = json::member(body, "index");
  if (index_value == nullptr) return refuse(400, "INVALID_INDEX", "Index du fichier manquant");
  // The fields are read and the index is parsed before the transaction starts, so a malformed
  // request is refused without touching the tables.
  auto index = crypto::deserialize_file_index(*index_value);
  if (!index) {
    return refuse(400, "INVALID_INDEX",
                  fmt::format("Index du fichier illisible : {}", index.error().chain_text()));
  }

  auto& db = access.db();
  auto tx = VELTO_TRY(sqlite::Transaction::begin(db));
  const UploadRow upload = VELTO_TRY(upload_by_id(db, account, request.params.at("upload_id")));
  std::vector<std::uint64_t> sizes;
  {
    // The inner scope ends the statement before the writes below, also when the loop leaves it
    // with rows unread.
    auto chunks = VELTO_TRY(
        db.prepare_cached("SELECT i, size FROM upload_chunks WHERE upload_id = ? ORDER BY i"));
    VELTO_TRY(chunks.bind_all(upload.upload_id));
    while (VELTO_TRY(chunks.step())) {
      const auto i = static_cast<std::uint64_t>(VELTO_TRY(chunks.row().integer(0)));
      // Rows come in index order, so the first gap shows as an index that differs from the number
      // read so far. With chunks 0, 1 and 3 of 4, the loop stops at 3 with two sizes, and the
      // refusal names chunk 2, the first one missing.
      if (i != sizes.size()) break;
      sizes.push_back(static_cast<std::uint64_t>(VELTO_TRY(chunks.row().integer(1))));
    }
  }
  if (sizes.size() != upload.chunk_count) {
    return refuse(409, "UPLOAD_INCOMPLETE",
                  fmt::format("Morceau {} manquant sur {}", sizes.size(), upload.chunk_count));
  }
  if (std::string mismatch = index_mismatch(*index, upload, sizes); !mismatch.empty()) {
    return refuse(400, "INDEX_MISMATCH", fmt::format("Index différent de l'envoi : {}", mismatch));
  }
  // The comparison above has already tied the index to this upload's ids, so a valid signature
  // over the index of another upload does not get this far.
  if (!crypto::verify_index_signature(*index, account.public_key)) {
    return refuse(400, "INDEX_SIGNATURE_INVALID",
                  "Signature de l'index invalide pour la clé du compte");
  }
  const std::optional<FileRow> old = VELTO_TRY(replaced_file(db, account, upload, replaces));
  // The replaced file is left out of the name check, since it still holds its name at this point
  // and the new version may keep it. Without "replaces", the empty text leaves out no file.
  VELTO_TRY(refuse_taken_name(db, upload.folder_id, names.name_hmac, replaces.value_or("")));

  FileRow file;
  file.file_id = upload.file_id;
  file.user_id = account.user_id;
  file.folder_id = upload.folder_id;
  file.wrapped_fek = wrapped_fek;
  file.name_enc = names.name_enc;
  file.name_hmac = names.name_hmac;
  file.size = upload.total_size;
  file.chunk_count = upload.chunk_count;
  file.created_at = access.now();
  file.file_index = crypto::index_to_value(*index).dump();
  VELTO_TRY(insert_file(db, file));
  // Only the rows change tables: the references stay the same, so the chunk files are neither
  // copied nor renamed. This has to come before the upload's rows are deleted, as it reads from
  // them.
  VELTO_TRY(db.execute(
      "INSERT INTO file_chunks (file_id, i, ref, size) SELECT ?, i, ref, size FROM upload_chunks "
      "WHERE upload_id = ?",
      file.file_id, upload.upload_id));
  VELTO_TRY(db.execute("DELETE FROM upload_chunks WHERE upload_id = ?", upload.upload_id));
  VELTO_TRY(db.execute("DELETE FROM uploads WHERE upload_id = ?", upload.upload_id));
  std::vector<std::string> old_refs;
  if (old) {
    // The old version's row goes, and the references of its chunks are kept aside, because their
    // files may be removed only once the transaction has gone through.
    old_refs = VELTO_TRY(remove_file(db, *old));
    VELTO_TRY(db.execute(
        "INSERT OR REPLACE INTO replaced_files (file_id, user_id, replaced_by) VALUES (?, ?, ?)",
        old->file_id, account.user_id, file.file_id));
  }
  // A new version is one change naming the file it replaces, never a removal of the old one.
  const json::Value record = file_json(file);
  VELTO_TRY(log_upsert(db, account.user_id, "file", file.file_id, record, replaces));
  VELTO_TRY(commit_then_remove_chunks(access, tx, old_refs));
  return Response::json(201, record);
}

Result<Response> abort_upload(Store& store, const Request& request, const Instance&) {
  StoreAccess access(store);
  const AccountRow account = VELTO_TRY(authenticate(access, request));
  auto& db = access.db();
  auto tx = VELTO_TRY(sqlite::Transaction::begin(db));
  const UploadRow upload = VELTO_TRY(upload_by_id(db, account, request.params.at("upload_id")));
  // The references must be collected as the rows go: afterwards nothing in the tables tells which
  // files belonged to the upload.
  const std::vector<std::string> refs = VELTO_TRY(remove_upload(db, upload.upload_id));
  VELTO_TRY(commit_then_remove_chunks(access, tx, refs));
  return Response::json(200, {{"upload_id", upload.upload_id}});
}

Result<Response> get_file(Store& store, const Request& request, const Instance&) {
  StoreAccess access(store);
  const AccountRow account = VELTO_TRY(authenticate(access, request));
  auto& db = access.db();
  const FileRow file = VELTO_TRY(owned_file(db, account, request.params.at("id")));
  json::Value record = file_json(file);
  // The index is stored as text; it is parsed back so that it appears in the answer as an object
  // and not as a quoted string.
  record["index"] = VELTO_TRY(json::parse_strict(file.file_index));
  record["author_username"] = account.username;
  json::Value refs = json::Value::array();
  for (const std::string& ref : VELTO_TRY(query_texts(
           db, "SELECT ref FROM file_chunks WHERE file_id = ? ORDER BY i", file.file_id))) {
    // Each chunk is given as an array holding its one reference. The arrays follow the chunk
    // order, so position k in "chunk_refs" is chunk k.
    refs.push_back(json::Value::array({ref}));
  }
  record["chunk_refs"] = std::move(refs);
  return Response::json(200, record);
}

// Rename (PATCH) and move (POST …/move) of a file.
Result<Response> change_file(Store& store, const Request& request, bool move) {
  StoreAccess access(store);
  const AccountRow account = VELTO_TRY(authenticate(access, request));
  const json::Value body = VELTO_TRY(json_body(request));
  const ItemChange change = VELTO_TRY(item_change(body, move, "new_folder_id", "wrapped_fek"));
  const NameFields& names = change.names;
  auto& db = access.db();
  auto tx = VELTO_TRY(sqlite::Transaction::begin(db));
  FileRow file = VELTO_TRY(owned_file(db, account, request.params.at("id")));
  // A rename leaves the folder and the wrapped key as they were read, so the single UPDATE below
  // writes them back unchanged. The name fields are written in both cases.
  if (move) {
    VELTO_TRY(owned_folder(db, account, change.destination, "Dossier de destination"));
    file.folder_id = change.destination;
    file.wrapped_fek = change.wrapped_key;
  }
  // Comes after the folder is set, so a move is checked against the names of the destination. The
  // file's own id is left out, or a rename to its present name would clash with itself.
  VELTO_TRY(refuse_taken_name(db, file.folder_id, names.name_hmac, file.file_id));
  file.name_enc = names.name_enc;
  file.name_hmac = names.name_hmac;
  VELTO_TRY(
      db.execute("UPDATE files SET folder_id = ?, wrapped_fek = ?, name_enc = ?, name_hmac = ? "
                 "WHERE file_id = ?",
                 file.folder_id, file.wrapped_fek, file.name_enc, file.name_hmac, file.file_id));
  // Built from the updated row, so the change feed and the answer carry the same record.
  const json::Value record = file_json(file);
  VELTO_TRY(log_upsert(db, account.user_id, "file", file.file_id, record));
  VELTO_TRY(tx.commit());
  return Response::json(200, record);
}

Result<Response> delete_file(Store& store, const Request& request, const Instance&) {
  StoreAccess access(store);
  const AccountRow account = VELTO_TRY(authenticate(access, request));
  auto& db = access.db();
  auto tx = VELTO_TRY(sqlite::Transaction::begin(db));
  const FileRow file = VELTO_TRY(owned_file(db, account, request.params.at("id")));
  // The row is read first because remove_file needs it, and the answer and the log entry still use
  // its id after the removal.
  const std::vector<std::string> refs = VELTO_TRY(remove_file(db, file));
  VELTO_TRY(log_delete(db, account.user_id, "file", file.file_id));
  VELTO_TRY(commit_then_remove_chunks(access, tx, refs));
  return Response::json(200, {{"file_id", file.file_id}});
}

// Reads the chunk of `ref` without the lock; a chunk removed in between is not found.
Result<Response> chunk_answer(StoreAccess& access, const std::string& ref) {
  // The caller holds the lock on entry and does not get it back: after this call `access` is
  // unlocked, so it must be the caller's last use of the store. The directory is copied out
  // beforehand.
  const std::filesystem::path chunk_dir = access.chunk_dir();
  access.unlock();
  auto body = read_chunk_file(chunk_dir, ref);
  if (!body) return refuse(404, "CHUNK_NOT_FOUND", "Morceau introuvable");
  return Response::bytes(200, std::move(*body));
}

// Only characters of the URL-safe base64 alphabet.
bool is_reference_text(std::string_view text) {
  // all_of is true for an empty text, hence the separate test. "aB3-_" passes; a text with '/',
  // '.', '+' or '=' does not.
  return !text.empty() && std::ranges::all_of(text, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

// GET /v1/files/c/{ref}: no token. A reference is 32 random bytes, so only a holder of the file
// record can name one; the text is looked up, never used as a path before it is found.
Result<Response> chunk_by_reference(Store& store, const Request& request, const Instance&) {
  const std::string& ref = request.params.at("ref");
  // Checked before the store is opened, so a malformed reference never waits for the lock.
  if (!is_reference_text(ref)) return refuse(404, "CHUNK_NOT_FOUND", "Morceau introuvable");
  StoreAccess access(store);
  // Only file_chunks is searched. A chunk of an open upload is still in upload_chunks, so it
  // cannot be fetched before commit has copied its reference.
  if (VELTO_TRY(query_texts(access.db(), "SELECT ref FROM file_chunks WHERE ref = ?", ref))
          .empty()) {
    return refuse(404, "CHUNK_NOT_FOUND", "Morceau introuvable");
  }
  return chunk_answer(access, ref);
}

// GET /v1/files/chunk with "X-File-Id" and "X-Chunk-Index", with the token.
Result<Response> chunk_by_index(Store& store, const Request& request, const Instance&) {
  StoreAccess access(store);
  const AccountRow account = VELTO_TRY(authenticate(access, request));
  const auto file_id = request.header("x-file-id");
  const auto index_text = request.header("x-chunk-index");
  const auto index = index_text ? parse_decimal(*index_text) : std::nullopt;
  // parse_decimal gives a 64-bit value; the limit keeps the conversion for the query from turning
  // a huge index negative. An index within it but past the file's end is answered as
  // CHUNK_NOT_FOUND below.
  if (!file_id || !index || *index > UINT32_MAX) {
    return bad_request("En-têtes « X-File-Id » et « X-Chunk-Index » attendus");
  }
  VELTO_TRY(check_utf8(*file_id, "En-tête « X-File-Id »"));
  const FileRow file = VELTO_TRY(owned_file(access.db(), account, *file_id));
  const auto refs =
      VELTO_TRY(query_texts(access.db(), "SELECT ref FROM file_chunks WHERE file_id = ? AND i = ?",
                            file.file_id, static_cast<std::int64_t>(*index)));
  if (refs.empty()) return refuse(404, "CHUNK_NOT_FOUND", "Morceau introuvable");
  return chunk_answer(access, refs.front());
}

}  // namespace

// put_chunk and change_file take a bool where a handler takes the instance, so small lambdas adapt
// them: one function each serves both ways to send a chunk, and both rename and move.
void add_file_endpoints(RouteTable& routes, Store& store) {
  add_endpoint(routes, store, "POST", "/v1/uploads", open_upload);
  // The token route first: "/v1/uploads/chunk" is no upload id.
  add_endpoint(routes, store, "PUT", "/v1/uploads/chunk",
               [](Store& s, const Request& r, const Instance&) { return put_chunk(s, r, true); });
  add_endpoint(routes, store, "PUT", "/v1/uploads/{upload_id}/chunks/{index}",
               [](Store& s, const Request& r, const Instance&) { return put_chunk(s, r, false); });
  add_endpoint(routes, store, "POST", "/v1/uploads/{upload_id}/commit", commit);
  add_endpoint(routes, store, "DELETE", "/v1/uploads/{upload_id}", abort_upload);
  // "/v1/files/chunk" before "/v1/files/{id}", which would take it for a file id.
  add_endpoint(routes, store, "GET", "/v1/files/chunk", chunk_by_index);
  // Needs no place before "/v1/files/{id}" to be understood as a chunk route: it has one more path
  // segment.
  add_endpoint(routes, store, "GET", "/v1/files/c/{ref*}", chunk_by_reference);
  add_endpoint(routes, store, "GET", "/v1/files/{id}", get_file);
  add_endpoint(
      routes, store, "PATCH", "/v1/files/{id}",
      [](Store& s, const Request& r, const Instance&) { return change_file(s, r, false); });
  add_endpoint(routes, store, "POST", "/v1/files/{id}/move",
               [](Store& s, const Request& r, const Instance&) { return change_file(s, r, true); });
  add_endpoint(routes, store, "DELETE", "/v1/files/{id}", delete_file);
}

}  // namespace velto::devservice
