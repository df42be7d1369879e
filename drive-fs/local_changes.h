// Bringing the sync root in line with the state database after a remote listing or change
// batch was committed: the `LocalChange` values the transaction returned, applied one by one to
// placeholders and plain entries below the root. The database already holds the new state.
//
// What may exist only on this computer is never removed by a remote change:
//   - a removed folder loses its in-sync placeholders (hydrated or not) and then the
//     placeholder folders left empty; a hydrated placeholder whose content exists only here
//     (edits not sent, or a program holding it open for writing) is renamed to its conflict
//     name instead and becomes a plain file (keep_aside.h); plain entries (never sent: new,
//     excluded, too large, waiting for a retry) stay with the folders that hold them. Each kept
//     entry is logged "conservé sur cet ordinateur : {relative path}" and, with the folders kept
//     around it, sent to the engine as a `LocalEvent` so that it is pushed again;
//   - a removed or replaced file whose path holds a plain file leaves that file in place (its
//     content never was that item); only a hydrated placeholder can hold edits, so a dehydrated
//     one is never kept; a kept file never takes an existing name;
//   - the root is never removed nor moved ("la racine ne se supprime ni ne se déplace").
// Every path goes through `absolute_path` and root_files.h: nothing outside the root is ever
// touched, not through a hostile name nor through a user's symbolic link, and "exists" never
// follows a link. Creations and renames never replace an entry.
//
// Threads: the engine's thread. Each database step takes the provider's lock for itself only.
// Nothing waits for the network, except the check that recognises an upload whose answer was
// lost (ContentChanged: a metadata read, then the content's fetch only when the size and second
// match); hydrations are started, not awaited.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "drive-core/base/error.h"
#include "drive-fs/sync_provider.h"
#include "drive-sync/local_change.h"

namespace velto::sync {

// A change as log lines show it: the variant's name, then its fields in braces, ids and paths
// quoted with `\`, `"`, tab, carriage return, line feed and NUL escaped (other characters that
// do not print as \u{hex}): Deleted { kind: File, path: "Documents\\notes.txt" }.
std::string diagnostic_text(const state::LocalChange& change);

// Applies the changes in order. A change that fails is logged as "{diagnostic} : {error in its
// chain form}" and the next one goes on. A `Created` below a folder that this call has just
// refreshed with its whole subtree is passed over (its placeholder is already there), until a
// change of another kind comes. Such a refresh leaves out the items that a `Moved` of the batch
// takes from an entry that exists here: the move carries that entry (and what it holds here)
// to its new place, instead of finding the place taken by a new placeholder of the same item.
void apply_local_changes(SyncProvider& provider, const std::vector<state::LocalChange>& changes);

// One change:
//   Created        `refresh_placeholder` (nothing for the root);
//   Moved          nothing when the source is missing or the target is taken; otherwise the
//                  target's missing folders, then a rename that never replaces;
//   ContentChanged the row must exist ("élément disparu"); a missing file is created again; a
//                  hydrated placeholder with edits, or one the layer refuses to update because
//                  a program holds it open for writing, is kept aside (renamed to its conflict
//                  name, "conflit : version locale gardée sous {kept file's full path}") and a
//                  new placeholder takes the item's place, unless its size and bytes are the new
//                  version's own (its upload's answer was lost: it is marked in sync under the
//                  new id and its local copy recorded); otherwise the placeholder takes the new
//                  identity, size and time, dehydrated, its local copy forgotten, and hydrates
//                  again under a `Local` rule. A plain file refuses the update and stays;
//   Deleted        as above.
[[nodiscard]] Result<void> apply_local_change(SyncProvider& provider,
                                              const state::LocalChange& change);

// Materialises the item `id` at `relative_path`, a folder with its whole subtree: nothing under
// an `Excluded` rule; the row must exist ("élément disparu"); missing parent folders are made,
// unless a folder above the item was renamed or moved here since `relative_path` was read (the
// database and the local tree place it elsewhere): the item is then made at its new place;
// a free name gets a placeholder; an existing plain folder is converted, a plain file stays;
// children follow in name order (the first failure ends the walk; children whose names cannot
// be placed are passed over); a file under a `Local` rule is pinned (a failure ignored) and its
// hydration started.
[[nodiscard]] Result<void> refresh_placeholder(SyncProvider& provider, std::string_view id,
                                               std::string_view relative_path,
                                               state::ItemKind kind);

}  // namespace velto::sync
