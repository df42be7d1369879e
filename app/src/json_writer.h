// The compact JSON writer of the window's records: values appended to a text, in the order the
// caller writes them. Unlike nlohmann's writer it never throws: text that is not valid UTF-8 is
// written with U+FFFD in place of each invalid sequence. Strings are escaped as the canonical
// writer escapes them (quote, backslash, control characters; everything else as UTF-8), which
// is also how nlohmann writes them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velto::app::json_out {

void string(std::string& out, std::string_view text);
void optional_string(std::string& out, const std::optional<std::string>& text);
void u64(std::string& out, std::uint64_t value);
void optional_u64(std::string& out, const std::optional<std::uint64_t>& value);
// The shortest decimal form that reads back to `value`, with a fraction for whole values
// ("0.0", "1536.0"); null when it is not finite.
void number(std::string& out, double value);
void boolean(std::string& out, bool value);

// `[` each element written by `write(out, element)`, separated by commas `]`.
template <class Range, class Write>
void array(std::string& out, const Range& elements, Write&& write) {
  out += '[';
  bool first = true;
  for (const auto& element : elements) {
    if (!first) out += ',';
    first = false;
    write(out, element);
  }
  out += ']';
}

}  // namespace velto::app::json_out
