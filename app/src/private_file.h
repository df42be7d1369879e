// Files of the program's own folders, written whole or not at all.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "drive-core/base/error.h"

namespace velto::app {

// A write whose new file is in place. `unsynced` holds the failure of the folder's sync after
// the rename: the file holds the new content, but a crash of the system could still bring back
// the old one. The write has happened all the same, so it is no failure of the write.
struct FileWritten {
  std::optional<Error> unsynced;
};

// Syncs a folder's entries to the disk; the system's text on failure.
using FolderSync = Result<void> (*)(const std::filesystem::path& folder);
[[nodiscard]] Result<void> sync_folder(const std::filesystem::path& folder);

// Writes `content` to a new temporary file (mode 0600) beside `path`, syncs it, renames it over
// `path` and syncs the folder with `sync`. A failure before the rename removes the temporary
// file, leaves `path` as it was and gives the system's text; once renamed, the write succeeds.
[[nodiscard]] Result<FileWritten> write_file_atomically(const std::filesystem::path& path,
                                                        std::string_view content,
                                                        FolderSync sync = sync_folder);

// The whole content of `path`; none when it does not exist. Other failures give the system's
// text.
[[nodiscard]] Result<std::optional<std::string>> read_whole_file(const std::filesystem::path& path);

}  // namespace velto::app
