// Whether a remote file holds what a local file holds, for the places where the engine would
// otherwise take a local file for one already on the drive: an upload whose answer was lost, and
// a file found again after the database was made anew.
#pragma once

#include <string_view>

#include "drive-core/base/error.h"
#include "drive-fs/sync_provider.h"
#include "platform/cloudfiles/placeholder.h"

namespace velto::sync::detail {

// True when the remote file `id` holds exactly the bytes of the regular file at `relative_path`
// below the root, whose attributes are `local`: its metadata give the local size, then its
// content, fetched and compared block by block with the file read in place, is the same. Times
// prove nothing either way: another device may save a version of the same size within the same
// second, and a file hydrated here carries the item's time on the service rather than the one
// its metadata name. Nothing is fetched when the sizes differ, and nothing more after the first
// block that differs. The service or the file's own records
// refusing is an answer (false), as is a local file that can no longer be read; a failure that
// may pass (the network, a stop) is returned.
[[nodiscard]] Result<bool> remote_holds_local_content(SyncProvider& provider, std::string_view id,
                                                      std::string_view relative_path,
                                                      const cloudfiles::EntryAttributes& local);

}  // namespace velto::sync::detail
