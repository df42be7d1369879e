// The system's own error texts, and errors built from them.
#pragma once

#include <cerrno>
#include <string>
#include <string_view>

#include "drive-core/base/error.h"

namespace velto::cloudfiles::detail {

// The C library's text for an errno value ("No such file or directory").
std::string errno_text(int code);

// An error whose message is "{what} : {system text}", the form the layer's operation texts
// take ("Ouverture de /racine/a : No such file or directory").
Error system_error(std::string_view what, int code);

}  // namespace velto::cloudfiles::detail
