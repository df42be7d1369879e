#include "devservice/store.h"

#include <fmt/format.h>
#include <stdlib.h>

#include <system_error>
#include <utility>

#include "drive-core/base/utf8.h"
#include "drive-core/crypto/base64.h"
#include "drive-core/crypto/domain_labels.h"
#include "drive-core/crypto/envelope.h"
#include "drive-core/crypto/random.h"
#include "drive-core/crypto/uuid.h"
#include "drive-core/sqlite/transaction.h"
#include "records.h"
#include "store_access.h"

namespace velto::devservice {
namespace {

// NOMUTEX turns off SQLite's own locking of the connection, so two threads must not use it at
// once. The mutex in State, held through StoreAccess, is what keeps that rule.
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;

// Run at every open: the WAL mode persists in the database file, but the synchronous level belongs
// to the connection and must be set again. With WAL, NORMAL may lose the last commits on a power
// cut but does not corrupt the database.
constexpr const char* kPragmas = "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;";

// Byte members stay in the base64 text the client sent, so that answers give them back exactly.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS accounts ("
    "user_id TEXT PRIMARY KEY, username TEXT NOT NULL UNIQUE, salt BLOB NOT NULL, "
    "kdf TEXT NOT NULL, bundle_enc BLOB NOT NULL, public_key BLOB NOT NULL, "
    "root_folder_id TEXT NOT NULL, feed_floor INTEGER NOT NULL DEFAULT 0);\n"
    "CREATE TABLE IF NOT EXISTS challenges (challenge TEXT PRIMARY KEY, "
    "user_id TEXT NOT NULL, expires_at INTEGER NOT NULL);\n"
    // Bearer tokens are kept as their SHA-256 only.
    "CREATE TABLE IF NOT EXISTS tokens (token_hash BLOB PRIMARY KEY, user_id TEXT NOT NULL, "
    "expires_at INTEGER NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS handoffs (handoff_id TEXT PRIMARY KEY, user_id TEXT NOT NULL, "
    "sealed TEXT NOT NULL, expires_at INTEGER NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS folders (folder_id TEXT PRIMARY KEY, user_id TEXT NOT NULL, "
    "parent_id TEXT, wrapped_key TEXT NOT NULL, name_enc TEXT, name_hmac TEXT, "
    "created_at INTEGER NOT NULL);\n"
    "CREATE INDEX IF NOT EXISTS folders_by_parent ON folders(parent_id, name_hmac);\n"
    "CREATE INDEX IF NOT EXISTS folders_by_user ON folders(user_id);\n"
    "CREATE TABLE IF NOT EXISTS files (file_id TEXT PRIMARY KEY, user_id TEXT NOT NULL, "
    "folder_id TEXT NOT NULL, wrapped_fek TEXT NOT NULL, name_enc TEXT NOT NULL, "
    "name_hmac TEXT NOT NULL, size INTEGER NOT NULL, chunk_count INTEGER NOT NULL, "
    "created_at INTEGER NOT NULL, file_index TEXT NOT NULL);\n"
    "CREATE INDEX IF NOT EXISTS files_by_folder ON files(folder_id, name_hmac);\n"
    "CREATE INDEX IF NOT EXISTS files_by_user ON files(user_id);\n"
    "CREATE TABLE IF NOT EXISTS file_chunks (file_id TEXT NOT NULL, i INTEGER NOT NULL, "
    "ref TEXT NOT NULL UNIQUE, size INTEGER NOT NULL, PRIMARY KEY (file_id, i));\n"
    // Files that a newer version replaced: a later replacement naming them has gone stale.
    "CREATE TABLE IF NOT EXISTS replaced_files (file_id TEXT PRIMARY KEY, "
    "user_id TEXT NOT NULL, replaced_by TEXT NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS uploads (upload_id TEXT PRIMARY KEY, user_id TEXT NOT NULL, "
    "folder_id TEXT NOT NULL, file_id TEXT NOT NULL UNIQUE, chunk_count INTEGER NOT NULL, "
    "total_size INTEGER NOT NULL, token_hash BLOB UNIQUE);\n"
    "CREATE INDEX IF NOT EXISTS uploads_by_folder ON uploads(folder_id);\n"
    "CREATE TABLE IF NOT EXISTS upload_chunks (upload_id TEXT NOT NULL, i INTEGER NOT NULL, "
    "ref TEXT NOT NULL UNIQUE, size INTEGER NOT NULL, PRIMARY KEY (upload_id, i));\n"
    // The change log of the feed: `record` is the item's record as it stood after the change
    // (none for a removal); op "reset" marks the positions before it as no longer answerable.
    "CREATE TABLE IF NOT EXISTS changes (seq INTEGER PRIMARY KEY AUTOINCREMENT, "
    "user_id TEXT NOT NULL, item_id TEXT NOT NULL, kind TEXT NOT NULL, op TEXT NOT NULL, "
    "record TEXT, ref_id TEXT);\n"
    "CREATE INDEX IF NOT EXISTS changes_by_user ON changes(user_id, seq);\n";

// Makes a new, uniquely named folder under the system's temporary directory, so that several
// temporary stores can exist side by side.
Result<std::filesystem::path> make_temporary_folder() {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) return fail(fmt::format("Dossier temporaire introuvable : {}", ec.message()));
  std::string pattern = (base / "velto-devservice-XXXXXX").string();
  // mkdtemp replaces the six X characters inside the buffer itself, which is why the pattern is a
  // mutable string and why it holds the real path afterwards.
  if (mkdtemp(pattern.data()) == nullptr) {
    return fail(fmt::format("Création d'un dossier temporaire dans {} : {}", base.string(),
                            std::generic_category().message(errno)));
  }
  return std::filesystem::path(pattern);
}

// The JSON form of the Argon2 parameters, kept with each account and sent back by prelogin. Since
// each account has its own copy, changing the settings later leaves existing accounts with the
// parameters their bundle was sealed under. The default settings give alg "argon2id", v 19, m
// 8192, t 1 and p 1.
json::Value kdf_value(const crypto::KdfParams& kdf) {
  return {{"alg", kdf.alg}, {"v", kdf.v}, {"m", kdf.m}, {"t", kdf.t}, {"p", kdf.p}};
}

}  // namespace

// Private, so that open is the way to get a Store; that is also why open calls new directly, as
// make_unique could not reach this constructor.
Store::Store(std::unique_ptr<State> state) : state_(std::move(state)) {}

Store::~Store() {
  if (!state_->temporary) return;
  // Copied because the path lives in the state that is destroyed on the next line.
  const std::filesystem::path dir = state_->data_dir;
  state_.reset();  // closes the database first
  std::error_code ec;
  // The error code overload does not throw on a filesystem error, as suits a destructor; a folder
  // that cannot be removed is left behind.
  std::filesystem::remove_all(dir, ec);
}

Result<std::unique_ptr<Store>> Store::open(const std::filesystem::path& data_dir,
                                           StoreSettings settings, const ServiceClock& clock) {
  const bool temporary = data_dir.empty();
  std::filesystem::path dir = temporary ? VELTO_TRY(make_temporary_folder()) : data_dir;
  std::error_code ec;
  // Creates the data folder and any missing parents along with "chunks". Folders that already
  // exist are no error, so an existing store can be reopened.
  std::filesystem::create_directories(dir / "chunks", ec);
  if (ec) {
    return fail(fmt::format("Création du dossier de données {} : {}", dir.string(), ec.message()));
  }
  // The timeout makes SQLite wait up to five seconds when another connection holds the database's
  // lock, before it reports it busy.
  auto db = sqlite::Connection::open(
      dir / "service.db", {.flags = kOpenFlags, .busy_timeout = std::chrono::milliseconds(5000)});
  if (!db) {
    // No Store exists yet to clean up, so a temporary folder is removed by hand here. A folder the
    // caller named is left in place. The outcome in ec is ignored, and the error reported is the
    // one from opening the database.
    if (temporary) std::filesystem::remove_all(dir, ec);
    return fail(std::move(db).error().context(
        fmt::format("Ouverture de la base de {}", (dir / "service.db").string())));
  }
  auto state = std::make_unique<State>(std::move(*db), std::move(settings), clock, dir, temporary);
  // From here the store owns the folder: a failure below removes a temporary one with it.
  std::unique_ptr<Store> store(new Store(std::move(state)));
  VELTO_TRY(store->state_->db.execute_batch(kPragmas));
  VELTO_TRY(store->state_->db.execute_batch(kSchema));
  return store;
}

// These two take no lock: the mutex guards the connection, while the settings and the path are
// filled in when the state is built. The references are valid as long as the store lives.
const StoreSettings& Store::settings() const { return state_->settings; }
const std::filesystem::path& Store::data_dir() const { return state_->data_dir; }

// Draws three independent random secrets and hands them to the overload below, which does the
// work.
Result<SeededAccount> Store::seed_account(std::string_view username, std::string_view password) {
  crypto::KeyBundle bundle{.sign_seed = crypto::random_key(),
                           .opaque_secret = crypto::random_key(),
                           .root_key = crypto::random_key()};
  return seed_account(username, password, bundle);
}

Result<SeededAccount> Store::seed_account(std::string_view username, std::string_view password,
                                          const crypto::KeyBundle& bundle) {
  if (username.empty() || utf8::first_error(username)) {
    return fail("Nom d'utilisateur invalide : un texte UTF-8 non vide est attendu");
  }
  const StoreSettings& settings = state_->settings;
  Bytes salt(16);
  crypto::fill_random(salt);
  // The derivation runs before the lock is taken: it is the slow part.
  auto password_key =
      VELTO_TRY_CONTEXT(crypto::derive_password_key(as_bytes(password), salt, settings.kdf()),
                        fmt::format("Création du compte {}", username));
  // The serialised secrets exist in the clear only between this line and the wipe that follows the
  // sealing. The caller still gets the bundle itself in the returned SeededAccount.
  Bytes plain_bundle = crypto::bundle_to_bytes(bundle);
  Bytes sealed_bundle =
      crypto::seal_random(password_key, plain_bundle, as_bytes(crypto::kBundleLabel));
  crypto::wipe_bytes(plain_bundle);

  // The root folder's key is drawn separately from the bundle's root key, which only wraps it. The
  // folder id is made here too, because the wrapping below takes it as an argument.
  SeededAccount account{.user_id = crypto::new_uuid_string(),
                        .username = std::string(username),
                        .root_folder_id = crypto::new_uuid_string(),
                        .bundle = bundle,
                        .public_key = crypto::signing_key_from_seed(bundle.sign_seed).public_key,
                        .root_folder_key = crypto::random_key()};
  const std::string wrapped_root = crypto::b64_encode(
      crypto::wrap_key(bundle.root_key, account.root_folder_key, account.root_folder_id));

  StoreAccess access(*this);
  auto& db = access.db();
  auto tx = VELTO_TRY(sqlite::Transaction::begin(db));
  // The UNIQUE constraint on username would refuse a duplicate as well; checking first gives the
  // caller a clear message. The lock and the transaction cover both the check and the insert.
  if (VELTO_TRY(find_user_id(db, username))) {
    return fail(fmt::format("Le compte {} existe déjà", username));
  }
  VELTO_TRY(
      db.execute("INSERT INTO accounts (user_id, username, salt, kdf, bundle_enc, public_key, "
                 "root_folder_id) VALUES (?, ?, ?, ?, ?, ?, ?)",
                 account.user_id, username, ByteView(salt), kdf_value(settings.kdf()).dump(),
                 ByteView(sealed_bundle), ByteView(account.public_key), account.root_folder_id));
  // The root folder sets no parent and no encrypted name, which is why those columns are nullable
  // in the folders table.
  FolderRow root{.folder_id = account.root_folder_id,
                 .user_id = account.user_id,
                 .wrapped_key = wrapped_root,
                 .created_at = access.now()};
  VELTO_TRY(insert_folder(db, root));
  // The account and its root folder are committed together, so an account is never saved without
  // the folder its root_folder_id names.
  VELTO_TRY(tx.commit());
  return account;
}

// The lock is released on return, so a false answer may be out of date by the time it is used;
// seed_account therefore makes its own check.
Result<bool> Store::has_account(std::string_view username) {
  StoreAccess access(*this);
  return VELTO_TRY(find_user_id(access.db(), username)).has_value();
}

// Adds a "reset" row to the change log and raises the account's feed_floor to that row's position.
// If the highest position ever given out is 41, the mark gets 42, the floor becomes 42 and the
// next change gets 43.
Result<void> Store::force_feed_reset(std::string_view user_id) {
  StoreAccess access(*this);
  auto& db = access.db();
  auto tx = VELTO_TRY(sqlite::Transaction::begin(db));
  // item_id is an empty text because the column is NOT NULL and the mark concerns no single item;
  // record and ref_id stay null.
  VELTO_TRY(db.execute(
      "INSERT INTO changes (user_id, item_id, kind, op) VALUES (?, '', 'account', 'reset')",
      user_id));
  // seq is the table's rowid, so last_insert_rowid() is the mark's position. It reports the
  // connection's latest insert, so no other insert may come between these two statements.
  VELTO_TRY(db.execute("UPDATE accounts SET feed_floor = last_insert_rowid() WHERE user_id = ?",
                       user_id));
  return tx.commit();
}

Result<std::optional<StoredHandoff>> Store::handoff(std::string_view handoff_id) {
  StoreAccess access(*this);
  auto statement = VELTO_TRY(
      access.db().prepare("SELECT user_id, sealed, expires_at FROM handoffs WHERE handoff_id = ?"));
  VELTO_TRY(statement.bind_all(handoff_id));
  // An unknown id is a success holding an empty optional; a database failure comes back as an
  // error, so callers must test both levels.
  if (!VELTO_TRY(statement.step())) return std::optional<StoredHandoff>{};
  auto row = statement.row();
  StoredHandoff stored;
  stored.user_id = VELTO_TRY(row.text(0));
  stored.sealed = VELTO_TRY(row.text(1));
  stored.expires_at = static_cast<std::uint64_t>(VELTO_TRY(row.integer(2)));
  return std::optional<StoredHandoff>(std::move(stored));
}

}  // namespace velto::devservice
