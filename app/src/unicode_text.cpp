/*
 * Trims and lower-cases UTF-8 text with ICU. Trimming returns a view into the caller's text, which
 * must outlive it, while lower-casing goes through UTF-16 and returns a new string.
 */
#include "unicode_text.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <climits>
#include <cstdint>

namespace velto::app {

std::string_view trim_white_space(std::string_view text) {
  // The offsets below are 32-bit, so a longer text comes back untrimmed.
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) return text;
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t start = 0;
  while (start < length) {
    std::int32_t next = start;
    UChar32 c;
    U8_NEXT(s, next, length, c);
    // An invalid sequence gives a negative `c` and ends the trim before it.
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    start = next;
  }
  std::int32_t end = length;
  // Stops at `start`, so white space alone gives an empty view; "  a " gives start 2 and end 3.
  while (end > start) {
    std::int32_t previous = end;
    UChar32 c;
    U8_PREV(s, start, previous, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = previous;
  }
  return text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

std::string lower_case(std::string_view text) {
  std::string lowered;
  icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(lowered);
  return lowered;
}

}  // namespace velto::app
