// The owned file descriptor of the foundation, under the name this layer has always used.
#pragma once

#include "drive-core/base/unique_fd.h"

namespace velto::cloudfiles::detail {

using velto::UniqueFd;

}  // namespace velto::cloudfiles::detail
