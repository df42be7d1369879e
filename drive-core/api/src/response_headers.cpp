#include "drive-core/api/response_headers.h"

#include <strings.h>

#include <algorithm>
#include <charconv>
#include <limits>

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

// The power of ten of the first significant digit of a number of that grammar (0 for "5", 2 for
// "0.5e3", -2 for "0.01"); of a number beyond a double's range, it tells a huge one (positive)
// from a tiny one. The exponent saturates, so that no text can overflow the sum.
long long decimal_exponent(std::string_view s) {
  constexpr long long kSaturated = 1'000'000'000;
  std::size_t i = 0;
  while (i < s.size() && is_digit(s[i])) ++i;
  const std::size_t int_digits = i;
  std::size_t first = 0;
  while (first < int_digits && s[first] == '0') ++first;
  bool found = first < int_digits;
  long long position = found ? static_cast<long long>(int_digits - first) - 1 : 0;
  if (i < s.size() && s[i] == '.') {
    for (long long power = -1; ++i < s.size() && is_digit(s[i]); --power) {
      if (!found && s[i] != '0') {
        found = true;
        position = power;
      }
    }
  }
  if (!found) return std::numeric_limits<long long>::min();  // zero
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    const bool minus = i < s.size() && s[i] == '-';
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    long long exponent = 0;
    for (; i < s.size() && is_digit(s[i]); ++i) {
      exponent = std::min(exponent * 10 + (s[i] - '0'), kSaturated);
    }
    position += minus ? -exponent : exponent;
  }
  return position;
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
    return !negative && decimal_exponent(value) > 0;
  }
  if (ec != std::errc()) return false;
  return !negative && number >= kServerBusyThreshold;
}

std::optional<std::uint64_t> parse_retry_after(std::string_view value) {
  if (value.starts_with('+')) value.remove_prefix(1);
  // For an unsigned type from_chars takes decimal digits only (no sign, no white space), fails
  // on an empty text and reports overflow, so the whole text must be read by it.
  std::uint64_t seconds = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return seconds;
}

}  // namespace velto::api
