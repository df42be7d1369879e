// How many descriptors of this process are open on a file: an upload's chunk worker holds one
// on its file until it has sent its last chunk, so the count tells a test when a worker is done.
#pragma once

#include <cstddef>
#include <filesystem>
#include <system_error>

namespace velto::drive::testing {

inline std::size_t open_handles(const std::filesystem::path& file) {
  std::error_code ec;
  const std::filesystem::path target = std::filesystem::canonical(file, ec);
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    if (std::filesystem::read_symlink(entry.path(), link_ec) == target) ++count;
  }
  return count;
}

}  // namespace velto::drive::testing
