// The two answer headers the request sender reads, over any value, against references written
// from their contracts: "x-server-usage" is busy when it reads, as strtod reads a decimal
// number, as 80 or more; "retry-after" is a count of seconds in plain decimal digits.
#include "drive-core/api/response_headers.h"

#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>

#include "drive-core/base/fatal.h"
#include "fuzz/fuzz_target.h"

using velto::check_invariant;

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Digits with an optional fraction, at least one digit, then an optional exponent with digits.
bool decimal_grammar(std::string_view s) {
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
    const std::size_t start = i;
    while (i < s.size() && is_digit(s[i])) ++i;
    if (i == start) return false;
  }
  return i == s.size();
}

bool reference_busy(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 32 || c > 126)) return false;
  }
  std::string_view unsigned_part = value;
  bool negative = false;
  if (!value.empty() && (value[0] == '+' || value[0] == '-')) {
    negative = value[0] == '-';
    unsigned_part.remove_prefix(1);
  }
  const std::string text(unsigned_part);
  if (strcasecmp(text.c_str(), "inf") == 0 || strcasecmp(text.c_str(), "infinity") == 0) {
    return !negative;
  }
  if (!decimal_grammar(unsigned_part)) return false;
  // strtod in the C locale rounds correctly and gives HUGE_VAL or 0 beyond a double's range.
  const double number = std::strtod(text.c_str(), nullptr);
  return !negative && number >= velto::api::kServerBusyThreshold;
}

std::optional<std::uint64_t> reference_retry_after(std::string_view value) {
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  unsigned __int128 seconds = 0;
  for (char c : value) {
    if (!is_digit(c)) return std::nullopt;
    seconds = seconds * 10 + static_cast<unsigned>(c - '0');
    if (seconds > UINT64_MAX) return std::nullopt;
  }
  return static_cast<std::uint64_t>(seconds);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view value = velto::fuzz::input_text(data, size);
  check_invariant(velto::api::usage_is_busy(value) == reference_busy(value),
                  "x-server-usage lu autrement que sa référence");
  check_invariant(velto::api::parse_retry_after(value) == reference_retry_after(value),
                  "retry-after lu autrement que sa référence");
  return 0;
}

void velto::fuzz::write_seeds(Seeds& seeds) {
  const std::pair<std::string, std::string> values[] = {
      {"busy", "80"},
      {"idle", "79.99999"},
      {"fraction", "80.0"},
      {"exponent", "8e1"},
      {"tiny", "1e-400"},
      {"huge", "1e400"},
      {"negative", "-90"},
      {"infinity", "+Infinity"},
      {"nan", "NaN"},
      {"hex", "0x50"},
      {"spaces", " 90"},
      {"tab", "90\t"},
      {"delay", "120"},
      {"delay-plus", "+5"},
      {"delay-max", "18446744073709551615"},
      {"delay-over", "18446744073709551616"},
      {"date", "Wed, 21 Oct 2015 07:28:00 GMT"},
      {"empty", ""},
      {"leading-dot", ".5e2"},
      {"long-zeros", std::string(400, '0') + "81"},
  };
  for (const auto& [name, value] : values) seeds.add(name, value);
}
