// Availability rules enforced on the sync root. Every item has an effective rule (its own, else
// the nearest one above it, else the account's default) that decides what this computer holds:
//   Cloud     a placeholder, unpinned, whose content is fetched when opened and released here;
//   Local     a pinned placeholder whose content is fetched ahead of time and kept;
//   Excluded  nothing of what the drive holds: in-sync placeholders (hydrated or not) go, and
//             the folders they leave empty. What exists only here stays: plain entries and
//             placeholders with edits never sent, each logged "conservé sur cet ordinateur :
//             {relative path}", with the folders that hold them. Nothing is sent to the
//             service and nothing is queued: the item's subtree is in the provider's ignore
//             set while its local copy goes, so the delete answers let those removals through.
//
// The engine stores the rules first (a window's rule, a user's pin, the default rule) and then
// calls `apply_rule`, which only reads them. Pins are set one path at a time, without the
// recursive flag; the layer does not report the engine's own pins as users' changes, so they
// never become rules of their own.
//
// Threads: the engine's. Each database read takes the provider's lock for itself only; the
// ignore set's lock is held only while ids are added and while they are removed, never across
// the removal (whose delete answers look the ids up on the layer's threads). Hydrations are
// started on the provider's hydration threads, not awaited.
#pragma once

#include <string_view>

#include "drive-core/base/error.h"
#include "drive-fs/sync_provider.h"

namespace velto::sync {

// Brings the item `id`, at `relative_path`, and its subtree in line with their effective rules:
//   - no row: "élément disparu";
//   - Excluded: as above; nothing to do when nothing is at the path;
//   - Cloud or Local with nothing at the path (an exclusion lifted): `refresh_placeholder`
//     recreates the item and its subtree, pinning and hydrating what is Local;
//   - Local: pinned, and a file's hydration started;
//   - Cloud: unpinned, and a file that is an in-sync placeholder released, its local copy
//     forgotten in the database; a file edited here keeps its content;
//   - a folder then walks its children in name order: those without an own rule, and every
//     folder (its own rule is applied again and the walk goes on below it). A file with an own
//     rule is passed over while it is here; with nothing at its path (an exclusion above it took
//     it, and is lifted), it is made again by its own rule.
// An entry at the path that is not of the row's kind (or a symbolic link) is not the item's:
// nothing is done to it nor below it. The first failure ends the walk and is returned (pin
// errors "Épinglage de {} : {}", releases "Libération de {} : {}", the system's and the
// database's errors); what was done before it stays done.
[[nodiscard]] Result<void> apply_rule(SyncProvider& provider, std::string_view id,
                                      std::string_view relative_path);

}  // namespace velto::sync
