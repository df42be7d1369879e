// Files of the program's own folders, written whole or not at all.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "drive-core/base/error.h"

namespace velto::app {

// Writes `content` to a new temporary file (mode 0600) beside `path`, syncs it, renames it over
// `path` and syncs the folder. On failure the temporary file is removed and `path` is as it
// was; the error is the system's text.
[[nodiscard]] Result<void> write_file_atomically(const std::filesystem::path& path,
                                                 std::string_view content);

// The whole content of `path`; none when it does not exist. Other failures give the system's
// text.
[[nodiscard]] Result<std::optional<std::string>> read_whole_file(const std::filesystem::path& path);

}  // namespace velto::app
