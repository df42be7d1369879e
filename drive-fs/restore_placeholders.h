// Recreating what the state database knows and the root lacks, at the engine's start: an item
// whose placeholder went while nothing was connected, or that an earlier run could not place.
//
// Deleted items do not come back: an item whose deletion waits in the `pending` queue (deleted
// here while the service could not take it) is passed over with everything below it, so that
// the replay that follows sends its deletion instead.
//
// Threads: the engine's. Each database read takes the provider's lock for itself only.
#pragma once

#include "drive-core/base/error.h"
#include "drive-fs/sync_provider.h"

namespace velto::sync {

// First walks the root for file placeholders that a committed change batch left behind, its
// local steps undone (the client killed between the two: the batch's cursor went with it, so
// nothing brings the steps again). Only placeholders in sync are taken, which nobody changed
// since: one whose row is elsewhere, with nothing there, is moved there; one whose identity has
// no row becomes the placeholder of the file the database holds at its path (a new version), or
// is removed as a remote deletion removes it when there is none. A failure is logged
// "{relative path} : {error chain}" and the walk goes on.
// Then walks the database's tree from the root (nothing to do before the first listing): a child
// with nothing at its path is recreated with its subtree (`refresh_placeholder`; a failure is
// logged
// "{relative path} : {error chain}" and the walk goes on); a folder that is there is walked in
// turn. Nothing is followed through a symbolic link. Fails with the database's error (the root,
// a folder's children, the queue) and stops there.
[[nodiscard]] Result<void> restore_missing_placeholders(SyncProvider& provider);

}  // namespace velto::sync
