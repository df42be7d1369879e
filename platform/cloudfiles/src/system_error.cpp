#include "system_error.h"

#include <fmt/format.h>

#include <cstring>

namespace velto::cloudfiles::detail {

std::string errno_text(int code) {
  char buffer[256];
  // The GNU strerror_r returns the text, which may or may not live in the buffer.
  const char* text = ::strerror_r(code, buffer, sizeof buffer);
  return text;
}

Error system_error(std::string_view what, int code) {
  return Error(fmt::format("{} : {}", what, errno_text(code)));
}

}  // namespace velto::cloudfiles::detail
