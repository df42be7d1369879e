// Applying a full listing or a batch of the change feed, each in one transaction.
#include <algorithm>
#include <memory>
#include <unordered_set>

#include "drive-core/base/fatal.h"
#include "drive-core/sqlite/connection.h"
#include "drive-core/sqlite/transaction.h"
#include "drive-sync/state_db.h"

namespace velto::state {
namespace {

ItemKind kind_of(const ItemRecord& item) {
  return item.is_folder ? ItemKind::Folder : ItemKind::File;
}

// BEGIN, the body, COMMIT. A failed body or a failed commit rolls everything back (the guard
// sees to it) and discards the changes recorded so far.
template <class Body>
Result<std::vector<LocalChange>> in_transaction(sqlite::Connection& connection, Body body) {
  auto transaction = VELTO_TRY(sqlite::Transaction::begin(connection));
  std::vector<LocalChange> changes;
  VELTO_TRY(body(changes));
  VELTO_TRY(transaction.commit());
  return changes;
}

using IdSet = std::unordered_set<std::string>;

// The row's folder has no row here.
Result<bool> parent_missing(StateDb& db, const ItemRecord& item) {
  if (!item.parent_id) return false;
  return !VELTO_TRY(db.get_item(*item.parent_id)).has_value();
}

}  // namespace

Result<void> StateDb::apply_remote_item(const ItemRecord& item, std::optional<std::string_view> ref,
                                        std::vector<LocalChange>& changes, PathMemo& memo) {
  // Into a table empty at the start, only what this transaction wrote is stored.
  std::optional<ItemRecord> stored;
  if (!memo.fresh || memo.ids.contains(item.id)) stored = VELTO_TRY(get_item(item.id));
  // A new version of a file, under a new id: the old row takes the new id, keeping its local
  // copy record and its own rule.
  if (ref && *ref != item.id && !stored) {
    if (auto old = VELTO_TRY(get_item(*ref))) {
      const auto from = VELTO_TRY(item_relative_path(old->id));
      memo.forget();
      VELTO_TRY(remap_item_id(*ref, item.id));
      VELTO_TRY(upsert_item(item));
      const auto to = VELTO_TRY(item_relative_path(item.id));
      if (!to) {
        // Into a folder this client no longer has (see below).
        if (from && VELTO_TRY(parent_missing(*this, item))) {
          changes.push_back(Deleted{kind_of(*old), *from});
        }
        return {};
      }
      if (from && *from != *to) changes.push_back(Moved{item.id, kind_of(*old), *from, *to});
      changes.push_back(ContentChanged{item.id, std::string(*ref), *to});
      return {};
    }
  }

  // A new version whose own row is here already (this client's upload, recorded as it was
  // committed): the file it replaced is gone from the service, which logs no removal of it. A
  // row of that file is one an older entry of the feed brought back (its rename elsewhere,
  // before this client's version replaced it): it goes, as a removal.
  if (ref && *ref != item.id && stored && VELTO_TRY(get_item(*ref))) {
    memo.forget();
    VELTO_TRY(remove_item_recorded(*ref, changes));
  }

  if (!stored) {
    // Into a table empty at the start, an id not written since has no row to update.
    VELTO_TRY(memo.fresh ? insert_new_item(item) : upsert_item(item));
    if (auto path = VELTO_TRY(new_item_path(item, memo))) {
      changes.push_back(Created{item.id, kind_of(item), std::move(*path)});
    }
    return {};
  }
  if (stored->parent_id != item.parent_id || stored->name != item.name) {
    const auto from = VELTO_TRY(item_relative_path(stored->id));
    memo.forget();  // the paths below it change, and so may its new siblings'
    VELTO_TRY(upsert_item(item));
    const auto to = VELTO_TRY(item_relative_path(item.id));
    if (from && to && *from != *to) changes.push_back(Moved{item.id, kind_of(item), *from, *to});
    // Moved into a folder this client has no row of (removed here, and its removal sent before
    // the move reached this client): the item has no place here any more, and what is at its
    // old place goes as a removal would take it. The row stays below that folder, which brings
    // it back with its subtree if it comes. (A folder the service put below its own child has
    // no path either, but its rows are all here: nothing is recorded for that.)
    if (from && !to && VELTO_TRY(parent_missing(*this, item))) {
      changes.push_back(Deleted{kind_of(item), *from});
    }
    return {};
  }
  return upsert_item(item);
}

Result<void> StateDb::remove_item_recorded(std::string_view id, std::vector<LocalChange>& changes) {
  const auto row = VELTO_TRY(get_item(id));
  if (!row) return {};
  if (auto path = VELTO_TRY(item_relative_path(row->id))) {
    changes.push_back(Deleted{kind_of(*row), std::move(*path)});
  }
  // The descendants go with it, without changes of their own.
  return delete_subtree(id);
}

Result<std::vector<LocalChange>> StateDb::apply_full_listing(const RemoteListing& listing) {
  return in_transaction(*connection_, [&](std::vector<LocalChange>& changes) -> Result<void> {
    const IdSet unreadable(listing.unreadable_ids.begin(), listing.unreadable_ids.end());
    const bool was_empty = VELTO_TRY(no_items());
    PathMemo memo;
    memo.fresh = was_empty;
    IdSet seen;  // what the removals below spare; none follow into an empty table
    if (!was_empty) seen.reserve(listing.folders.size() + listing.files.size());
    auto write = [&](const ItemRecord& item) -> Result<void> {
      if (unreadable.contains(item.id)) return {};  // what could not be read is not written
      if (!was_empty) seen.insert(item.id);
      return apply_remote_item(item, std::nullopt, changes, memo);
    };
    for (const drive::RemoteFolder& folder : listing.folders)
      VELTO_TRY(write(folder_to_item(folder)));
    for (const drive::RemoteFile& file : listing.files) VELTO_TRY(write(file_to_item(file)));
    // Into an empty table, every row there is was listed just now: nothing to keep or remove.
    if (was_empty) return set_cursor(listing.cursor);

    // Rows the listing could not read stay, with everything stored below them, and so do the
    // folders above them: removing one of those would take the unread rows with it.
    IdSet kept = VELTO_TRY(subtree_ids(listing.unreadable_ids));
    for (const std::string& id : listing.unreadable_ids) {
      auto row = VELTO_TRY(get_item(id));
      while (row && row->parent_id && kept.insert(*row->parent_id).second) {
        row = VELTO_TRY(get_item(*row->parent_id));
      }
    }

    const auto ids = VELTO_TRY(list_all_ids());
    for (const std::string& id : ids) {
      if (seen.contains(id) || kept.contains(id)) continue;
      // A row an earlier removal took with its parent's subtree is passed over by the callee.
      VELTO_TRY(remove_item_recorded(id, changes));
    }
    return set_cursor(listing.cursor);
  });
}

struct StateDb::FreshListing::State {
  StateDb* db;
  sqlite::Transaction transaction;
  PathMemo memo;
  std::vector<LocalChange> changes;
};

StateDb::FreshListing::FreshListing(std::unique_ptr<State> state) : state_(std::move(state)) {}
StateDb::FreshListing::FreshListing(FreshListing&&) noexcept = default;
StateDb::FreshListing& StateDb::FreshListing::operator=(FreshListing&&) noexcept = default;
StateDb::FreshListing::~FreshListing() = default;

Result<std::optional<StateDb::FreshListing>> StateDb::begin_fresh_listing() {
  auto transaction = VELTO_TRY(sqlite::Transaction::begin(*connection_));
  if (!VELTO_TRY(no_items())) return std::nullopt;  // the guard rolls back
  auto state = std::make_unique<FreshListing::State>(
      FreshListing::State{.db = this, .transaction = std::move(transaction)});
  state->memo.fresh = true;
  return std::optional<FreshListing>(FreshListing(std::move(state)));
}

Result<void> StateDb::FreshListing::write(const ItemRecord& item) {
  check_invariant(state_ != nullptr, "listing déjà terminé");
  return state_->db->apply_remote_item(item, std::nullopt, state_->changes, state_->memo);
}

Result<std::vector<LocalChange>> StateDb::FreshListing::finish(const RemoteListing& listing) {
  check_invariant(state_ != nullptr, "listing déjà terminé");
  const std::unique_ptr<State> state = std::move(state_);
  StateDb& db = *state->db;
  // Where writing item by item cannot give apply_full_listing's outcome, the listing is applied
  // at once instead: an item written that the listing also gives as unreadable (listed twice,
  // read once), or a table holding rows other than those written as into an empty one (someone
  // else's, written between two calls, or an item listed twice in two places, after which the
  // paths are no longer taken from what was written).
  bool as_written = std::ranges::none_of(
      listing.unreadable_ids, [&](const std::string& id) { return state->memo.ids.contains(id); });
  if (as_written) {
    auto count = VELTO_TRY(db.connection_->prepare("SELECT COUNT(*) FROM items"));
    as_written = VELTO_TRY(count.step()) && VELTO_TRY(count.row().integer(0)) ==
                                                static_cast<std::int64_t>(state->memo.ids.size());
  }
  if (!as_written) {
    VELTO_TRY(state->transaction.rollback());
    return db.apply_full_listing(listing);
  }
  VELTO_TRY(db.set_cursor(listing.cursor));
  VELTO_TRY(state->transaction.commit());
  return std::move(state->changes);
}

Result<std::vector<LocalChange>> StateDb::apply_changes(const std::vector<MirrorChange>& batch,
                                                        std::uint64_t cursor) {
  return in_transaction(*connection_, [&](std::vector<LocalChange>& changes) -> Result<void> {
    PathMemo memo;  // a batch of the feed follows a listing: never fresh
    for (const MirrorChange& change : batch) {
      if (const auto* folder = std::get_if<UpsertFolder>(&change)) {
        VELTO_TRY(apply_remote_item(folder_to_item(folder->folder), std::nullopt, changes, memo));
      } else if (const auto* file = std::get_if<UpsertFile>(&change)) {
        VELTO_TRY(apply_remote_item(file_to_item(file->file), file->ref_id, changes, memo));
      } else {
        memo.forget();  // the removed folders' paths go with them
        VELTO_TRY(remove_item_recorded(std::get<Delete>(change).id, changes));
      }
    }
    return set_cursor(cursor);
  });
}

}  // namespace velto::state
