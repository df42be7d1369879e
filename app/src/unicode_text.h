// Unicode helpers of the application's own texts (typed user names, folder names, stored key
// texts), on ICU. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace velto::app {

// `text` without the characters of the White_Space property at either end. A text that is not
// valid UTF-8 is trimmed up to its first invalid sequence at each end.
std::string_view trim_white_space(std::string_view text);

// The full lower-case mapping of the root locale (final sigma included); a sequence that is not
// valid UTF-8 becomes U+FFFD.
std::string lower_case(std::string_view text);

}  // namespace velto::app
