// The two answer headers the request sender reads: the server's own load report
// "x-server-usage" and the retry delay "retry-after". Both take the header's first value with
// the surrounding white space already removed by the HTTP client.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace velto::api {

// An "x-server-usage" value at or above this advances the preferred server.
inline constexpr double kServerBusyThreshold = 80.0;

// True when `value` is made of visible ASCII characters or tabs and reads as a whole as a
// decimal floating-point number (optional sign, digits with optional fraction and exponent, or
// "inf"/"infinity"/"nan" in any case) whose value is 80.0 or more. NaN and unreadable values
// give false.
bool usage_is_busy(std::string_view value);

// The delay in whole seconds: the whole value must be decimal digits with at most one "+" in
// front, fitting in 64 bits. Anything else (empty, "-1", "5.0", a date, "5 s") gives none.
std::optional<std::uint64_t> parse_retry_after(std::string_view value);

}  // namespace velto::api
