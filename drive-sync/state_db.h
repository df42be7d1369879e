// The per-account state database: one SQLite file that mirrors the remote tree (`items`), with
// the change-feed cursor and default rule (`settings`) and the deletions made while offline
// (`pending`).
//
// Not thread-safe: the connection runs without SQLite's own mutex and the statement cache has
// no lock. Every call, from the first to the last, must hold the one lock its owner keeps
// around the handle (the sync-root provider's database lock); a transaction holds it from BEGIN
// to COMMIT or ROLLBACK. No method takes a lock, waits for the network or calls back out.
//
// Every method returns the SQLite binding's error unchanged when a statement fails. Nothing is
// retried. Walks along parent links end after 4,096 levels or at a row already passed, and the
// recursive statements skip rows already reached, so parent links that form a loop (they come
// from the service) never make a call hang.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "drive-core/base/error.h"
#include "drive-sync/item_record.h"
#include "drive-sync/local_change.h"
#include "drive-sync/mirror_change.h"
#include "drive-sync/remote_listing.h"
#include "drive-sync/rule.h"

namespace velto::sqlite {
class Connection;
}  // namespace velto::sqlite

namespace velto::state {

// Files in a subtree, and how many of them have a local copy.
struct SubtreeFiles {
  std::int64_t files = 0;
  std::int64_t local = 0;
  friend bool operator==(const SubtreeFiles&, const SubtreeFiles&) = default;
};

// One deletion made on the computer that is still to reach the service.
struct PendingDelete {
  std::string item_id;
  bool is_folder = false;
  friend bool operator==(const PendingDelete&, const PendingDelete&) = default;
};

// Deepest level below the root that paths and rule inheritance follow.
inline constexpr int kMaxTreeDepth = 4096;

class StateDb;

// Opens (creating when missing) the database file at `path`, which must be UTF-8 text without
// NUL: read-write, URI names, no connection mutex, extended result codes, a busy time-out of
// 5 s, foreign keys on; then journal mode WAL, synchronous NORMAL, and the schema, created when
// missing and never altered. Existing rows survive.
[[nodiscard]] Result<StateDb> open_state_db(const std::filesystem::path& path);

class StateDb {
 public:
  StateDb(StateDb&&) noexcept;
  StateDb& operator=(StateDb&&) noexcept;
  ~StateDb();  // closes the database

  // --- Items ---

  // Inserts the row, or overwrites kind, parent, name, size and time of the stored one; an
  // absent local copy or rule leaves the stored one in place.
  [[nodiscard]] Result<void> upsert_item(const ItemRecord& item);
  [[nodiscard]] Result<std::optional<ItemRecord>> get_item(std::string_view id);
  // Every row, in the table's natural order.
  [[nodiscard]] Result<std::vector<ItemRecord>> list_all_items();
  // The first stored of the rows without parent: the root, in a consistent table the only one.
  [[nodiscard]] Result<std::optional<ItemRecord>> get_root_item();
  // The folder's children ordered by the bytes of their names (so "A", "B", "a").
  [[nodiscard]] Result<std::vector<ItemRecord>> list_children(std::string_view folder_id);
  // Writes or (with none) clears the local-copy record.
  [[nodiscard]] Result<void> set_synced(std::string_view id, std::optional<SyncedCopy> synced);
  // Writes or (with none) clears the own rule.
  [[nodiscard]] Result<void> set_item_rule(std::string_view id, std::optional<Rule> rule);
  // Gives a row a new id; rows whose parent is the old id keep it (used for files only).
  [[nodiscard]] Result<void> remap_item_id(std::string_view old_id, std::string_view new_id);
  // Removes the row and every row below it; the id itself need not have a row.
  [[nodiscard]] Result<void> delete_subtree(std::string_view id);
  // Files in the subtree of `id` (the item itself included) and those with a local copy.
  [[nodiscard]] Result<SubtreeFiles> count_subtree_files(std::string_view id);

  // --- Settings, cursor, pending deletions ---

  [[nodiscard]] Result<std::optional<std::string>> get_setting(std::string_view key);
  [[nodiscard]] Result<void> set_cursor(std::uint64_t cursor);
  // None when there is no cursor or its text is not a plain unsigned 64-bit decimal number
  // (one leading "+" allowed).
  [[nodiscard]] Result<std::optional<std::uint64_t>> get_cursor();
  [[nodiscard]] Result<void> store_default_rule(Rule rule);
  // `Local` when "local" is stored, `Cloud` otherwise: the default is never `Excluded`.
  [[nodiscard]] Result<Rule> read_default_rule();
  // Queues (or queues again, renewing its time) the deletion of an item.
  [[nodiscard]] Result<void> queue_pending_delete(std::string_view id, bool is_folder);
  // Oldest first; deletions queued in the same second come in no defined order.
  [[nodiscard]] Result<std::vector<PendingDelete>> list_pending_deletes();
  [[nodiscard]] Result<void> remove_pending(std::string_view id);

  // --- Rules and paths ---

  // The item's own rule, else the nearest one above it, else the default rule (also for an id
  // without a row, a missing ancestor, or more than 4,096 levels without a rule).
  [[nodiscard]] Result<Rule> effective_rule(std::string_view id);
  // The names from the root's child down to the item, joined with "\"; empty for the root.
  // None for an id without a row, an item below a missing ancestor, more than 4,096 levels
  // down, on a loop of parent links, or below a name that is not a plain file name (empty, "."
  // or "..", or holding "\", "/" or NUL), which could not stay inside the sync root.
  // Also none where resolve_path of the path would not find the item again: below a second row
  // without parent (get_root_item gives the first stored), below a root child whose name reads
  // as a drive prefix ("C:", "c:notes"), and below a row whose parent holds an earlier stored
  // row of exactly the same name. So every path given resolves back to its item. The rows
  // themselves stay stored.
  [[nodiscard]] Result<std::optional<std::string>> item_relative_path(std::string_view id);
  // The first child, in name order, whose lower-cased name equals the lower-cased `name`.
  [[nodiscard]] Result<std::optional<ItemRecord>> find_child(std::string_view folder_id,
                                                             std::string_view name);
  // The row a path relative to the sync root names ("\" or "/" between names); the empty path
  // gives the root. Each name is looked for exactly first (the first stored child of that name)
  // and then lower-cased with find_child. A path holding a root, a drive prefix, ".." or a
  // leading "." names nothing.
  [[nodiscard]] Result<std::optional<ItemRecord>> resolve_path(std::string_view relative_path);

  // --- Transactions ---

  // Replaces the mirrored tree with the listing and stores its cursor, in one transaction; the
  // changes the sync root must undergo come back in the order recorded. Rows of the listing's
  // unreadable ids, everything stored below them and the folders above them are kept as they
  // are. On failure nothing of the listing remains and the connection is usable again.
  [[nodiscard]] Result<std::vector<LocalChange>> apply_full_listing(const RemoteListing& listing);
  // Applies a batch of the change feed and stores the new cursor, in one transaction.
  [[nodiscard]] Result<std::vector<LocalChange>> apply_changes(
      const std::vector<MirrorChange>& changes, std::uint64_t cursor);

  // A full listing into a table without rows, written while the listing is still being read
  // (see FreshListing below): opens its transaction, or gives none and opens nothing when the
  // table holds a row (apply_full_listing then).
  class FreshListing;
  [[nodiscard]] Result<std::optional<FreshListing>> begin_fresh_listing();

  // --- The sealed records of a listing being read (tables of their own; `items` untouched) ---

  // Drops every staged record.
  [[nodiscard]] Result<void> clear_staged_listing();
  // Stores one page's records after those staged before, in one transaction.
  [[nodiscard]] Result<void> stage_listing_page(const std::vector<SealedFolder>& folders,
                                                const std::vector<SealedFile>& files);
  // Up to `limit` staged folders after position `after`, in the order they were staged: all of
  // them, or with `parent` only those whose parent_id it is.
  [[nodiscard]] Result<std::vector<Staged<SealedFolder>>> staged_folders(
      std::optional<std::string_view> parent, std::int64_t after, std::size_t limit);
  // Up to `limit` staged files after position `after`, in the order they were staged.
  [[nodiscard]] Result<std::vector<Staged<SealedFile>>> staged_files(std::int64_t after,
                                                                     std::size_t limit);

 private:
  friend Result<StateDb> open_state_db(const std::filesystem::path& path);
  explicit StateDb(std::unique_ptr<sqlite::Connection> connection);

  [[nodiscard]] Result<void> write_setting(std::string_view key, std::string_view value);
  // Inserts a row whose id is not stored (a stored one fails with SQLite's uniqueness error).
  [[nodiscard]] Result<void> insert_new_item(const ItemRecord& item);
  // The ids of the given items and of every row below them (rows or not).
  [[nodiscard]] Result<std::unordered_set<std::string>> subtree_ids(
      const std::vector<std::string>& roots);

  // The first stored child of the folder with exactly that name.
  [[nodiscard]] Result<std::optional<ItemRecord>> child_named(std::string_view folder_id,
                                                              std::string_view name);
  // Where a row stands among the others, as its path needs it; none for an id without a row.
  struct Placement {
    std::optional<std::string> parent_id;
    std::string name;
    bool first_of_its_name = false;  // no sibling stored before it has exactly its name
    bool first_root = false;         // without parent, and no row without parent before it
  };
  [[nodiscard]] Result<std::optional<Placement>> placement(std::string_view id);

  // What one transaction learns as it writes a listing or a batch, so that each item's path
  // comes from its parent's instead of a walk up to the root per item: the paths of folders
  // (only paths that exist), and, while the table held no row when the transaction began, the
  // ids written since and each one's parent and name (then a row is stored only if written
  // since, and a name is the first of its siblings only if not written before under the same
  // parent). A move or a change of id forgets it all.
  struct FolderPath {
    std::string path;
    std::size_t depth = 0;  // the number of names in it
  };
  struct PathMemo {
    std::unordered_map<std::string, FolderPath> folders;
    bool fresh = false;
    std::unordered_set<std::string> ids;         // when fresh
    std::unordered_set<std::string> placements;  // parent id, NUL, name; when fresh
    void forget() {
      folders.clear();
      fresh = false;
      ids.clear();
      placements.clear();
    }
  };
  // item_relative_path of a row just inserted, its parent's path taken from `memo` (or found and
  // kept there); a folder's own path is kept too.
  [[nodiscard]] Result<std::optional<std::string>> new_item_path(const ItemRecord& item,
                                                                 PathMemo& memo);
  // The ids of every row, in the order they were stored.
  [[nodiscard]] Result<std::vector<std::string>> list_all_ids();
  // Whether the table holds no row.
  [[nodiscard]] Result<bool> no_items();

  [[nodiscard]] Result<void> apply_remote_item(const ItemRecord& item,
                                               std::optional<std::string_view> ref,
                                               std::vector<LocalChange>& changes, PathMemo& memo);
  // Removes the row and everything below it, recording one deletion; an id without a row is
  // passed over.
  [[nodiscard]] Result<void> remove_item_recorded(std::string_view id,
                                                  std::vector<LocalChange>& changes);

  std::unique_ptr<sqlite::Connection> connection_;  // never null but after a move
};

// The open transaction of a full listing into an empty table. Its items are written as they come,
// in the listing's order (the folders, each after its parent, then the files), each call under the
// database's lock like every call above; between calls the lock may be released, and the
// database's other users then see the rows written so far (none of them has a placeholder yet).
// `finish` stores the cursor and commits, giving the changes apply_full_listing gives for the
// same listing. Dropped unfinished (also under the lock, after a failure), it rolls back: nothing
// of the listing remains.
class StateDb::FreshListing {
 public:
  FreshListing(FreshListing&&) noexcept;
  FreshListing& operator=(FreshListing&&) noexcept;
  ~FreshListing();

  // Writes the item as apply_full_listing writes one into an empty table.
  [[nodiscard]] Result<void> write(const ItemRecord& item);
  // `listing` is the whole listing, every readable item of it written already. Commits, unless
  // an item written is among its unreadable ids, or the table holds rows written by someone
  // else meanwhile: then everything is rolled back and the listing applied by
  // apply_full_listing, with its outcome. Done after this call, whatever the outcome.
  [[nodiscard]] Result<std::vector<LocalChange>> finish(const RemoteListing& listing);

 private:
  friend class StateDb;
  struct State;
  explicit FreshListing(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace velto::state
