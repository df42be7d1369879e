// The system's own text of a failed call, as the user sees it for file errors.
#pragma once

#include <cerrno>
#include <system_error>

#include "drive-core/base/error.h"

namespace velto::app {

// "No such file or directory", "Not a directory", … for `code` (errno by default).
inline Error system_error(int code = errno) {
  return Error(std::error_code(code, std::system_category()).message());
}

}  // namespace velto::app
