// Full Unicode lower-casing, independent of the user's language, as exclusion matching and path
// comparison use it. Invalid UTF-8 is read with replacement characters.
#pragma once

#include <string>
#include <string_view>

namespace velto::sync::detail {

// The lower-cased code points of `text`.
std::u32string lower_code_points(std::string_view text);
// The same into `out`, replacing its content and keeping its storage.
void lower_code_points(std::string_view text, std::u32string& out);

// The lower-cased text, as UTF-8.
std::string lower_utf8(std::string_view text);

}  // namespace velto::sync::detail
