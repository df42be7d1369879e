// The names of a relative path, each checked to be one plain component below the sync root.
#pragma once

#include <string_view>
#include <vector>

#include "drive-core/base/error.h"

namespace velto::sync::detail {

// The names of `relative_path` ("\" between names; the empty text has none), or
// "Chemin invalide sous la racine : {}" when one is empty, ".", "..", or holds "/" or NUL.
Result<std::vector<std::string_view>> relative_names(std::string_view relative_path);

}  // namespace velto::sync::detail
