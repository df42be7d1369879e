// Cloud-only files while nothing is mounted. When a connection ends, every dehydrated
// placeholder of the folder is replaced by its link (stand_in_files.h), which no program can
// open; the next connect's walk of the folder makes the placeholders again (folder_scan.h).
// While the client is not running, a file that is only in the cloud is therefore a dangling
// link, never a file of zeros that a program could take for its content.
//
// A killed connection replaces nothing itself: its guard does (guard.h), once the dead mount is
// gone. Without one, its placeholders stay in the folder, holding no data, until the next
// connect.
//
// An earlier version took cloud-only files out of the folder into a record file of the
// registration's data folder, read once at the next connect (format:
// platform/cloudfiles/cloud_only_record.h). Each placeholder keeps its path, logical size,
// mode, times and the layer's attribute; a program that made an entry under a recorded name
// meanwhile keeps it beside it, under a name of the provider's choosing or a free one
// ("rapport (2).pdf"); a recorded placeholder whose folder is gone is not made again (the
// provider knows the item and decides).
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "drive-core/base/error.h"
#include "entry_state.h"

namespace velto::cloudfiles::detail {

// Replaces the dehydrated placeholders of the folder open as `folder_fd` (nothing is mounted
// over it any more, or nothing serves it) by links through `stand_in`. Best effort: a
// placeholder that cannot be replaced stays in the folder.
void take_out_cloud_only(int folder_fd, const std::filesystem::path& stand_in,
                         const IdentityStore& identities);

// Makes the placeholders recorded in `records` again in the folder open as `folder_fd`, then
// removes the record file. Nothing to do without one. Fails only when the record file cannot be
// read (then it is left for the next attempt); one that makes no sense is put aside as
// "{records}.illisible".
// A program's entry found under a recorded name is kept beside it, under the name `namer`
// gives (kept_copy_name in tree_transfer.h).
Result<void> put_back_cloud_only(int folder_fd, const std::filesystem::path& records,
                                 const std::function<std::string(std::string_view)>& namer);

}  // namespace velto::cloudfiles::detail
