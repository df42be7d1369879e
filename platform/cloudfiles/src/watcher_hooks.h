// How the placeholder operations reach the file watchers of this process: folders the layer
// creates in the backing store do not pass through the mount, so inotify never sees them
// appear.
#pragma once

#include <filesystem>

namespace velto::cloudfiles::detail {

// Every watcher of this process whose tree holds `folder` (a visible path) watches it now.
void watch_created_folder(const std::filesystem::path& folder);

}  // namespace velto::cloudfiles::detail
