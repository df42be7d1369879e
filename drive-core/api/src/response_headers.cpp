#include "drive-core/api/response_headers.h"

#include <strings.h>

#include <cctype>
#include <charconv>
#include <cmath>

namespace velto::api {
namespace {

bool visible_ascii_or_tab(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 32 || c > 126)) return false;
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The decimal grammar: digits with an optional fraction (at least one digit in all) and an
// optional exponent with at least one digit. No sign here; no hexadecimal.
bool is_decimal_number(std::string_view s) {
  std::size_t i = 0, digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exponent_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exponent_digits;
    if (exponent_digits == 0) return false;
  }
  return i == s.size();
}

}  // namespace

bool usage_is_busy(std::string_view value) {
  if (!visible_ascii_or_tab(value)) return false;
  bool negative = false;
  if (!value.empty() && (value[0] == '+' || value[0] == '-')) {
    negative = value[0] == '-';
    value.remove_prefix(1);
  }
  if (equals_ignoring_case(value, "inf") || equals_ignoring_case(value, "infinity")) {
    return !negative;
  }
  if (equals_ignoring_case(value, "nan") || !is_decimal_number(value)) return false;
  double number = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
  if (end != value.data() + value.size()) return false;
  if (ec == std::errc::result_out_of_range) {
    // Beyond the range of a double: a huge magnitude counts as infinity, a tiny one as zero.
    auto e = value.find_first_of("eE");
    bool huge = e != value.npos && value[e + 1] != '-';
    return huge && !negative;
  }
  if (ec != std::errc()) return false;
  return !negative && number >= kServerBusyThreshold;
}

std::optional<std::uint64_t> parse_retry_after(std::string_view value) {
  if (!visible_ascii_or_tab(value)) return std::nullopt;
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  for (char c : value) {
    if (!is_digit(c)) return std::nullopt;
  }
  std::uint64_t seconds = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return seconds;
}

}  // namespace velto::api
