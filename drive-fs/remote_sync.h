// Bringing remote changes into the state database and onto the disk: the whole tree, or the
// change feed from the stored cursor. Each answer is committed in one transaction, whose local
// changes are then applied to the sync root (local_changes.h).
//
// What could not be read is unknown, not deleted: the listing's unreadable folders and files
// reach the transaction, which keeps what it holds for them; a listing that fails on any page
// (a refusal, a dropped connection, a body cut short or unreadable) applies nothing, since the
// one transaction comes after the last page; a listing without the drive's root folder record
// is refused before it ("Arborescence incomplète : dossier racine absent"), as an empty answer
// would otherwise take every row and then the whole root with it.
//
// Threads: the engine's thread, or an upload's; requests one at a time, with the provider's
// stop token. Each transaction holds the provider's database lock from its start to its end.
#pragma once

#include "drive-core/base/error.h"
#include "drive-fs/sync_provider.h"

namespace velto::sync {

inline constexpr std::string_view kIncompleteTree =
    "Arborescence incomplète : dossier racine absent";

// Reports `Syncing` "Lecture de l'arborescence", reads and decrypts the whole tree
// (drive::list_tree, with the provider's `max_tree_entries`; the sealed records of the pages are
// held in memory up to the provider's `listing_memory`, and past it go into the state database's
// staging tables as each page comes; they are cleared once walked or when the listing fails),
// replaces the mirrored tree in one transaction, logs "arborescence : {}
// dossiers, {} fichiers" and applies the local changes. Fails with the listing's or the
// transaction's error; failures of single local changes are logged and do not fail it.
[[nodiscard]] Result<void> list_remote_tree(SyncProvider& provider);

// Feed pages read in one pass at most. A service that always has more would otherwise keep the
// engine from its inbox (local changes, window commands) for as long as it answers.
inline constexpr std::size_t kMaxFeedPagesPerPass = 16;

// Reads the change feed from the stored cursor (0 without one): each page is committed with its
// cursor in one transaction and its local changes applied; "more" asks again at once with the
// cursor read back from the database (a page that does not move the cursor ends the pass), up
// to kMaxFeedPagesPerPass pages: with more still to read, the pass ends and sends SyncNow to
// the engine's inbox, so the next pass comes after the commands queued meanwhile; "reset" runs
// `list_remote_tree` instead. True when a page carried entries or the pass ended in
// a full listing. Fails with the first error; pages before it stay applied.
[[nodiscard]] Result<bool> poll_changes(SyncProvider& provider);

}  // namespace velto::sync
