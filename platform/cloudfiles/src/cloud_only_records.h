// Cloud-only files while nothing is mounted: when a connection ends, the layer takes every
// dehydrated placeholder out of the folder and keeps what it needs to make it again in a record
// file of the registration's data folder; the next connect makes them again before mounting.
// While the client is not running, a file that is only in the cloud is therefore absent from
// the folder, never a file of zeros that a program could take for its content.
//
// A placeholder keeps its path, logical size, mode, times and the layer's attribute (identity,
// pin, in-sync state). The record file is written whole (temporary, fsync, rename) before any
// placeholder goes, so a connection killed in between leaves placeholders that are both in the
// folder and recorded: the next connect keeps the one in the folder. A program that made an
// entry under a recorded name meanwhile keeps it beside it, under a name of the provider's
// choosing or a free one ("rapport (2).pdf"); a recorded placeholder whose folder is gone is not
// made again (the provider knows the item and decides).
//
// A killed connection takes nothing out: its placeholders stay in the folder, holding no data,
// until the next connect.
//
// The record file's format: platform/cloudfiles/cloud_only_record.h.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "drive-core/base/error.h"

namespace velto::cloudfiles::detail {

// Takes the dehydrated placeholders out of the folder open as `folder_fd` (nothing is mounted
// over it any more, or nothing serves it), recording them in `records`. Best effort: a
// placeholder that cannot be recorded stays in the folder.
void take_out_cloud_only(int folder_fd, const std::filesystem::path& records);

// Makes the placeholders recorded in `records` again in the folder open as `folder_fd`, then
// removes the record file. Nothing to do without one. Fails only when the record file cannot be
// read (then it is left for the next attempt); one that makes no sense is put aside as
// "{records}.illisible".
// A program's entry found under a recorded name is kept beside it, under the name `namer`
// gives (kept_copy_name in tree_transfer.h).
Result<void> put_back_cloud_only(int folder_fd, const std::filesystem::path& records,
                                 const std::function<std::string(std::string_view)>& namer);

}  // namespace velto::cloudfiles::detail
