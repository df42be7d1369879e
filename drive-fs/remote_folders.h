// Remote folders for local ones: the id of the folder at a path of the sync root, created on the
// service (with every missing folder above it) when the state database has no row there.
//
// Threads: the engine's thread. Requests one at a time, with the provider's stop token; each
// database step takes the provider's lock for itself only, never across a request.
#pragma once

#include <string>
#include <string_view>

#include "drive-core/base/error.h"
#include "drive-fs/sync_provider.h"

namespace velto::sync {

inline constexpr std::string_view kUnknownRoot = "racine inconnue";

// The item id of the row at `relative_path` (a row of any kind; the empty path is the root row,
// kUnknownRoot without one). Without a row, the parent's id first (created the same way, so
// missing folders are made outermost first), then the drive's `create_folder` under it with the
// last name, the folder's row (`record_created_folder`) and the log line "dossier créé dans le
// cloud : {relative path}".
//
// A creation refused with NAME_EXISTS means a folder of that name exists remotely already (made
// from here before its row was written, or by another device): the change feed is read
// (`poll_changes`) and the path resolved again; a folder row there is the answer, anything else
// returns the refusal. A second remote folder is never made for one path.
[[nodiscard]] Result<std::string> create_remote_folder(SyncProvider& provider,
                                                       std::string_view relative_path);

}  // namespace velto::sync
