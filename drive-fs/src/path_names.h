// The names of a relative path, each checked to be one plain component below the sync root.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "drive-core/base/error.h"

namespace velto::sync::detail {

// The names of `relative_path` ("\" between names; the empty text has none), or
// "Chemin invalide sous la racine : {}" when one is empty, ".", "..", or holds "/" or NUL.
Result<std::vector<std::string_view>> relative_names(std::string_view relative_path);

// A name the relative form can carry as one component.
inline bool is_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("\\/\0", 3)) == std::string_view::npos;
}

// The relative path of `name` in `folder` (the root when empty).
inline std::string child_path(std::string_view folder, std::string_view name) {
  std::string path(folder);
  if (!path.empty()) path += '\\';
  path += name;
  return path;
}

// The folder part and the last name of a relative path ("a\b\c" gives "a\b" and "c").
inline std::pair<std::string, std::string> split_last(std::string_view relative_path) {
  const auto slash = relative_path.rfind('\\');
  if (slash == std::string_view::npos) return {"", std::string(relative_path)};
  return {std::string(relative_path.substr(0, slash)),
          std::string(relative_path.substr(slash + 1))};
}

}  // namespace velto::sync::detail
