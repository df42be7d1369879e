// Opening the state database and the statements on `items`.
#include "drive-sync/state_db.h"

#include <utility>

#include "drive-core/sqlite/connection.h"
#include "item_row.h"

namespace velto::state {
namespace {

// read-write, create, URI names, no connection mutex
constexpr int kOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
static_assert(kOpenFlags == 0x8046);

// A page cache of up to 32 MiB (SQLite's default is 2 MiB) holds the whole database of about
// 110,000 items: a listing's transaction then never writes pages out to read them back.
constexpr const char* kPragmas =
    "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA cache_size = -32768;";

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS items ("
    "id TEXT PRIMARY KEY, "
    "kind TEXT NOT NULL, "
    "parent_id TEXT, "
    "name TEXT NOT NULL, "
    "size INTEGER NOT NULL DEFAULT 0, "
    "remote_ts INTEGER NOT NULL DEFAULT 0, "
    "synced_size INTEGER, "
    "synced_mtime INTEGER, "
    "rule TEXT"
    ");\n"
    "CREATE INDEX IF NOT EXISTS items_parent ON items(parent_id);\n"
    "CREATE INDEX IF NOT EXISTS items_parent_name ON items(parent_id, name);\n"
    "CREATE TABLE IF NOT EXISTS settings (k TEXT PRIMARY KEY, v TEXT NOT NULL);\n"
    "-- Suppressions faites sur l'ordinateur pendant une coupure : rejouées sur le serveur dès "
    "que possible\n"
    "CREATE TABLE IF NOT EXISTS pending (item_id TEXT PRIMARY KEY, op TEXT NOT NULL, "
    "is_folder INTEGER NOT NULL, at INTEGER NOT NULL);\n"
    "-- Enregistrements scellés d'une arborescence en cours de lecture, page après page\n"
    "CREATE TABLE IF NOT EXISTS staged_folders (pos INTEGER PRIMARY KEY, folder_id TEXT NOT NULL, "
    "parent_id TEXT, wrapped_key TEXT NOT NULL, name_enc TEXT, created_at INTEGER NOT NULL);\n"
    "CREATE INDEX IF NOT EXISTS staged_folders_parent ON staged_folders(parent_id, pos);\n"
    "CREATE TABLE IF NOT EXISTS staged_files (last INTEGER PRIMARY KEY, count INTEGER NOT NULL, "
    "records BLOB NOT NULL);\n";

#define VELTO_ITEM_COLUMNS \
  "id, kind, parent_id, name, size, remote_ts, synced_size, synced_mtime, rule"
constexpr const char* kGetItem = "SELECT " VELTO_ITEM_COLUMNS " FROM items WHERE id = ?";
constexpr const char* kListAllItems = "SELECT " VELTO_ITEM_COLUMNS " FROM items";
// In the order the rows were stored, as the whole rows are read (not in the order of the ids).
constexpr const char* kListAllIds = "SELECT id FROM items ORDER BY rowid";
constexpr const char* kGetRootItem =
    "SELECT " VELTO_ITEM_COLUMNS " FROM items WHERE parent_id IS NULL ORDER BY rowid LIMIT 1";
constexpr const char* kListChildren =
    "SELECT " VELTO_ITEM_COLUMNS " FROM items WHERE parent_id = ? ORDER BY name";
constexpr const char* kChildNamed = "SELECT " VELTO_ITEM_COLUMNS
                                    " FROM items WHERE parent_id = ? AND name = ? "
                                    "ORDER BY rowid LIMIT 1";
#undef VELTO_ITEM_COLUMNS
// Both checks are index lookups (items_parent_name, items_parent), whose entries follow the
// rowid within one key.
constexpr const char* kPlacement =
    "SELECT parent_id, name, "
    "NOT EXISTS (SELECT 1 FROM items s WHERE s.parent_id = items.parent_id "
    "AND s.name = items.name AND s.rowid < items.rowid), "
    "CASE WHEN parent_id IS NULL THEN NOT EXISTS (SELECT 1 FROM items r "
    "WHERE r.parent_id IS NULL AND r.rowid < items.rowid) ELSE 0 END "
    "FROM items WHERE id = ?";

constexpr const char* kUpsertItem =
    "INSERT INTO items (id, kind, parent_id, name, size, remote_ts, synced_size, synced_mtime, "
    "rule) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) "
    "ON CONFLICT (id) DO UPDATE SET kind = excluded.kind, parent_id = excluded.parent_id, "
    "name = excluded.name, "
    "size = excluded.size, remote_ts = excluded.remote_ts, "
    "synced_size = COALESCE(excluded.synced_size, items.synced_size), "
    "synced_mtime = COALESCE(excluded.synced_mtime, items.synced_mtime), "
    "rule = COALESCE(excluded.rule, items.rule)";

// A row known not to be stored yet: no conflict to look for beforehand.
constexpr const char* kInsertItem =
    "INSERT INTO items (id, kind, parent_id, name, size, remote_ts, synced_size, synced_mtime, "
    "rule) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";

// The item and every row reachable downwards through parent_id. UNION (not UNION ALL) drops
// rows already reached, so a loop of parent links ends the recursion instead of feeding it.
#define VELTO_SUBTREE                                                             \
  "WITH RECURSIVE sub(id) AS (SELECT ?1 UNION SELECT i.id FROM items i JOIN sub " \
  "ON i.parent_id = sub.id) "
constexpr const char* kDeleteSubtree =
    VELTO_SUBTREE "DELETE FROM items WHERE id IN (SELECT id FROM sub)";
constexpr const char* kCountSubtreeFiles = VELTO_SUBTREE
    "SELECT COUNT(*), COALESCE(SUM(synced_size IS NOT NULL), 0) FROM items "
    "WHERE kind = 'file' AND id IN (SELECT id FROM sub)";
constexpr const char* kSubtreeIds = VELTO_SUBTREE "SELECT id FROM sub";
#undef VELTO_SUBTREE

Result<std::optional<ItemRecord>> query_one_item(sqlite::Statement statement) {
  if (!VELTO_TRY(statement.step())) return std::nullopt;
  return std::optional<ItemRecord>(VELTO_TRY(item_from_row(statement.row())));
}

Result<std::vector<ItemRecord>> query_items(sqlite::Statement statement) {
  std::vector<ItemRecord> items;
  while (VELTO_TRY(statement.step())) items.push_back(VELTO_TRY(item_from_row(statement.row())));
  return items;
}

// The values of synced_size and synced_mtime: both NULL without a local copy.
std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>> synced_columns(
    const std::optional<SyncedCopy>& synced) {
  if (!synced) return {};
  return {synced->size, synced->mtime};
}

// The value of the rule column: NULL without a rule.
std::optional<std::string_view> rule_column(std::optional<Rule> rule) {
  if (!rule) return std::nullopt;
  return rule_text(*rule);
}

}  // namespace

Result<StateDb> open_state_db(const std::filesystem::path& path) {
  auto connection = VELTO_TRY(sqlite::Connection::open(
      path, {.flags = kOpenFlags, .busy_timeout = std::chrono::milliseconds(5000)}));
  // A failure below drops the connection, which closes it.
  VELTO_TRY(connection.execute_batch(kPragmas));
  VELTO_TRY(connection.execute_batch(kSchema));
  return StateDb(std::make_unique<sqlite::Connection>(std::move(connection)));
}

StateDb::StateDb(std::unique_ptr<sqlite::Connection> connection)
    : connection_(std::move(connection)) {}
StateDb::StateDb(StateDb&&) noexcept = default;
StateDb& StateDb::operator=(StateDb&&) noexcept = default;
StateDb::~StateDb() = default;

// The statements run once per record and per tree level (upsert or insert, lookup, children) stay
// compiled in the connection's cache: compiling them anew made a listing of 100,000 items six
// times slower. The others are compiled for each call.

Result<void> StateDb::upsert_item(const ItemRecord& item) {
  auto statement = VELTO_TRY(connection_->prepare_cached(kUpsertItem));
  // NULL local-copy or rule values keep the stored ones.
  const auto [synced_size, synced_mtime] = synced_columns(item.synced);
  VELTO_TRY(statement.bind_all(item.id, item.is_folder ? "folder" : "file", item.parent_id,
                               item.name, item.size, item.remote_ts, synced_size, synced_mtime,
                               rule_column(item.rule)));
  return statement.run();
}

Result<void> StateDb::insert_new_item(const ItemRecord& item) {
  auto statement = VELTO_TRY(connection_->prepare_cached(kInsertItem));
  const auto [synced_size, synced_mtime] = synced_columns(item.synced);
  VELTO_TRY(statement.bind_all(item.id, item.is_folder ? "folder" : "file", item.parent_id,
                               item.name, item.size, item.remote_ts, synced_size, synced_mtime,
                               rule_column(item.rule)));
  return statement.run();
}

Result<std::optional<ItemRecord>> StateDb::get_item(std::string_view id) {
  auto statement = VELTO_TRY(connection_->prepare_cached(kGetItem));
  VELTO_TRY(statement.bind(1, id));
  return query_one_item(std::move(statement));
}

Result<std::vector<ItemRecord>> StateDb::list_all_items() {
  return query_items(VELTO_TRY(connection_->prepare(kListAllItems)));
}

Result<std::vector<std::string>> StateDb::list_all_ids() {
  auto statement = VELTO_TRY(connection_->prepare(kListAllIds));
  std::vector<std::string> ids;
  while (VELTO_TRY(statement.step())) ids.push_back(VELTO_TRY(statement.row().text(0)));
  return ids;
}

Result<bool> StateDb::no_items() {
  auto statement = VELTO_TRY(connection_->prepare("SELECT 1 FROM items LIMIT 1"));
  return !VELTO_TRY(statement.step());
}

Result<std::optional<ItemRecord>> StateDb::get_root_item() {
  return query_one_item(VELTO_TRY(connection_->prepare(kGetRootItem)));
}

Result<std::vector<ItemRecord>> StateDb::list_children(std::string_view folder_id) {
  auto statement = VELTO_TRY(connection_->prepare_cached(kListChildren));
  VELTO_TRY(statement.bind(1, folder_id));
  return query_items(std::move(statement));
}

Result<std::optional<ItemRecord>> StateDb::child_named(std::string_view folder_id,
                                                       std::string_view name) {
  auto statement = VELTO_TRY(connection_->prepare_cached(kChildNamed));
  VELTO_TRY(statement.bind_all(folder_id, name));
  return query_one_item(std::move(statement));
}

Result<std::optional<StateDb::Placement>> StateDb::placement(std::string_view id) {
  auto statement = VELTO_TRY(connection_->prepare_cached(kPlacement));
  VELTO_TRY(statement.bind(1, id));
  if (!VELTO_TRY(statement.step())) return std::nullopt;
  const sqlite::Row row = statement.row();
  Placement place;
  place.parent_id = VELTO_TRY(row.optional_text(0));
  place.name = VELTO_TRY(row.text(1));
  place.first_of_its_name = VELTO_TRY(row.integer(2)) != 0;
  place.first_root = VELTO_TRY(row.integer(3)) != 0;
  return place;
}

Result<void> StateDb::set_synced(std::string_view id, std::optional<SyncedCopy> synced) {
  const auto [size, mtime] = synced_columns(synced);
  return connection_->execute("UPDATE items SET synced_size = ?, synced_mtime = ? WHERE id = ?",
                              size, mtime, id);
}

Result<void> StateDb::set_item_rule(std::string_view id, std::optional<Rule> rule) {
  return connection_->execute("UPDATE items SET rule = ? WHERE id = ?", rule_column(rule), id);
}

Result<void> StateDb::remap_item_id(std::string_view old_id, std::string_view new_id) {
  return connection_->execute("UPDATE items SET id = ? WHERE id = ?", new_id, old_id);
}

Result<void> StateDb::delete_subtree(std::string_view id) {
  return connection_->execute(kDeleteSubtree, id);
}

Result<SubtreeFiles> StateDb::count_subtree_files(std::string_view id) {
  auto statement = VELTO_TRY(connection_->prepare(kCountSubtreeFiles));
  VELTO_TRY(statement.bind(1, id));
  VELTO_TRY(statement.step());  // an aggregate always gives one row
  const sqlite::Row row = statement.row();
  const std::int64_t files = VELTO_TRY(row.integer(0));
  const std::int64_t local = VELTO_TRY(row.integer(1));
  return SubtreeFiles{files, local};
}

Result<std::unordered_set<std::string>> StateDb::subtree_ids(
    const std::vector<std::string>& roots) {
  std::unordered_set<std::string> ids;
  for (const std::string& root : roots) {
    if (ids.contains(root)) continue;  // already reached below an earlier one
    auto statement = VELTO_TRY(connection_->prepare(kSubtreeIds));
    VELTO_TRY(statement.bind(1, root));
    while (VELTO_TRY(statement.step())) ids.insert(VELTO_TRY(statement.row().text(0)));
  }
  return ids;
}

}  // namespace velto::state
