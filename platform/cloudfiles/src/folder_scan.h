// What changed in the synchronised folder while nothing was mounted over it, taken up at
// connect before mounting: the folder holds its own files whether the layer runs or not, and
// any program may have changed them meanwhile.
//
// Walked through descriptors from the folder's own (one per level), so trees deeper than a path
// can name are walked whole. Per entry:
//   - a temporary of an interrupted copy or creation (see `is_copy_temporary_name`): removed;
//   - a link of a cloud-only file through `stand_in` (stand_in_files.h): the placeholder it
//     stands for, made again; any other link is left as it is;
//   - a hydrated placeholder recorded in sync whose size, last-write or change time differ from
//     what the layer recorded (entry_state.h): no longer in sync, so the provider sends it;
//   - a dehydrated placeholder whose fetch had begun (a killed program): what it wrote is freed,
//     unless every byte of it is written (next point);
//   - another dehydrated placeholder whose size or last-write time differ from the record, and
//     whose every byte lies in a data block (or that is empty): a program wrote it anew (the
//     placeholder was left by a killed connection). It is that item's new content: hydrated and
//     not in sync, under its name and identity, so the provider sends it as a local change and
//     applies its conflict rule;
//     A file within one block that holds a zero byte is not taken so: any write fills its one
//     block, and the placeholder's bytes a program did not write read as zeros;
//   - the same with holes left, and data, or within one block with a zero byte: a program wrote
//     part of it. The written content is kept beside it (under `namer`'s name, else a free one,
//     "rapport (2).pdf"), as a plain file, and the name is left free: the provider knows the item
//     and makes its placeholder again;
//   - a dehydrated placeholder that holds data blocks all the same: they are freed;
//   - anything else, FIFOs, sockets and devices included, is left as it is.
// Best effort per entry: one that cannot be changed is left as it was and the walk goes on.
// Once every entry could be looked at, the identity store's side files that none refers to go
// (a link removed while nothing was mounted leaves its own behind).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "drive-core/base/error.h"
#include "entry_state.h"

namespace velto::cloudfiles::detail {

// `folder_fd` is a descriptor of the folder (any kind but O_PATH is not needed); `text` names
// it in messages. Fails only when the folder itself cannot be listed.
// What a program wrote into part of a cloud-only file is kept beside it under the name `namer`
// gives (kept_copy_name in tree_transfer.h).
Result<void> take_up_changes(int folder_fd, const std::string& text,
                             const std::function<std::string(std::string_view)>& namer,
                             std::string_view stand_in, const IdentityStore& identities);

}  // namespace velto::cloudfiles::detail
