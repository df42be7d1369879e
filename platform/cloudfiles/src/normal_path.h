// Paths in the form the layer compares them with roots: absolute paths are compared as text.
#pragma once

#include <filesystem>

namespace velto::cloudfiles::detail {

// `path` lexically normal, without a trailing '/' (except for "/" itself).
inline std::filesystem::path normal_path(const std::filesystem::path& path) {
  std::filesystem::path normal = path.lexically_normal();
  if (normal.has_relative_path() && !normal.has_filename()) normal = normal.parent_path();
  return normal;
}

}  // namespace velto::cloudfiles::detail
