// rclone's local `crypt` remote "vbench:" over a folder, configured through environment
// variables of this process (so its children see it), for benchmarks that compare with a tool a
// user would pick instead.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace velto::bench {

// Sets the remote up over `store` (created), with its configuration file in `folder`. None, or
// why it cannot be used.
std::optional<std::string> set_up_rclone_crypt(const std::filesystem::path& folder);

}  // namespace velto::bench
