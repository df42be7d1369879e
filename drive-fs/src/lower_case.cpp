/*
 * Lower-cases text by Unicode rules that ignore the user's locale, giving code points or UTF-8.
 * Both forms test for pure ASCII first and map it byte by byte; other text goes through one shared
 * ICU conversion, so the two forms agree. The overload that returns a string only wraps the one
 * that refills a caller's buffer.
 */
#include "lower_case.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>

namespace velto::sync::detail {
namespace {

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

icu::UnicodeString lowered(std::string_view text) {
  auto unicode = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // A Turkish locale would turn "I" into a dotless i; the root locale gives "i", as lower_ascii
  // does.
  unicode.toLower(icu::Locale::getRoot());
  return unicode;
}

}  // namespace

std::u32string lower_code_points(std::string_view text) {
  std::u32string out;
  lower_code_points(text, out);
  return out;
}

void lower_code_points(std::string_view text, std::u32string& out) {
  out.clear();
  // Names are mostly ASCII, whose full lower case is the ASCII one: no need for ICU then.
  if (is_ascii(text)) {
    out.reserve(text.size());
    for (char c : text) out.push_back(static_cast<char32_t>(lower_ascii(c)));
    return;
  }
  const icu::UnicodeString unicode = lowered(text);
  out.reserve(static_cast<std::size_t>(unicode.length()));
  for (int32_t i = 0; i < unicode.length();) {
    // ICU holds UTF-16, so a code point above U+FFFF takes two units: char32At joins them and
    // U16_LENGTH advances by 2.
    const UChar32 c = unicode.char32At(i);
    out.push_back(static_cast<char32_t>(c));
    i += U16_LENGTH(c);
  }
}

std::string lower_utf8(std::string_view text) {
  std::string out;
  if (is_ascii(text)) {
    out.reserve(text.size());
    for (char c : text) out.push_back(lower_ascii(c));
    return out;
  }
  lowered(text).toUTF8String(out);
  return out;
}

}  // namespace velto::sync::detail
