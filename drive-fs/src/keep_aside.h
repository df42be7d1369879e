// Local content that a remote change would lose, moved out of its way.
//
// A file whose content exists only here (edited and not sent, or open for writing by a
// program) and whose remote item was replaced or removed is never copied and then removed:
// writes made through descriptors that programs hold would go on into the removed file, and
// edits made between the copy and the removal would be lost. It is renamed inside its folder
// to its conflict-copy name instead and becomes a plain file: every descriptor keeps writing
// into the kept file, which the engine then pushes as a new file (the rename's own events
// bring it to the engine).
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "drive-core/base/error.h"
#include "drive-fs/sync_provider.h"

namespace velto::sync::detail {

// Makes the hydrated placeholder file at `relative_path` a plain file and renames it to its
// conflict-copy name in the same folder (numbered when taken: nothing is replaced). The copy's
// absolute path. Fails when the content is not here or the rename fails (then the file may be
// left plain at its name: nothing of it is lost, and it is pushed as a file of its own).
[[nodiscard]] Result<std::filesystem::path> keep_aside(SyncProvider& provider,
                                                       std::string_view relative_path);

// Removes the placeholder file at `relative_path`, unless its content exists only here: then
// keeps it aside as above. The kept file's absolute path, when it was kept.
[[nodiscard]] Result<std::optional<std::filesystem::path>> remove_or_keep_aside(
    SyncProvider& provider, std::string_view relative_path);

}  // namespace velto::sync::detail
