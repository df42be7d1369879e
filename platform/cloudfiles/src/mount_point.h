// What the system has mounted at a folder, and clearing a dead mount.
#pragma once

#include <filesystem>

#include "drive-core/base/error.h"

namespace velto::cloudfiles::detail {

enum class MountPointState {
  NotMounted,
  Stale,  // a FUSE mount whose server is gone ("Transport endpoint is not connected")
  Live,
};

// `path` absolute and lexically normal.
MountPointState mount_point_state(const std::filesystem::path& path);

// Detaches whatever is mounted at `path` (lazily, so open files do not prevent it): directly
// when this process may, through `fusermount3 -u -z` otherwise.
Result<void> detach_mount(const std::filesystem::path& path);

}  // namespace velto::cloudfiles::detail
