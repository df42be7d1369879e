/*
 * Table-driven checks of usage_is_busy and parse_retry_after, which work on plain text and need no
 * server. Each row pairs an input with its expected answer and prints the input when it fails.
 */
#include "drive-core/api/response_headers.h"

#include <gtest/gtest.h>

namespace velto::api {
namespace {

// The threshold is inclusive: "80" and "8e1" are busy, "79.99999" is not. The whole text must be a
// number, so "80%" and "80\t" count as not busy, as does NaN, while an infinity goes by its sign.
TEST(ServerUsage, ThresholdAndNumberSyntax) {
  struct Case {
    std::string_view value;
    bool busy;
  };
  const Case cases[] = {
      {"80", true},         {"80.0", true}, {"79.9", false},     {"79.99999", false},
      {"95", true},         {"+80", true},  {"-80", false},      {"8e1", true},
      {"1E2", true},        {".9e2", true}, {"80.", true},       {"1e400", true},
      {"1e-400", false},    {"inf", true},  {"+Infinity", true}, {"-inf", false},
      {"NaN", false},       {"nan", false}, {"abc", false},      {"", false},
      {"80%", false},       {"8 0", false}, {"0x50", false},     {"1e", false},
      {".", false},         {"e5", false},  {"80\t", false},     {"nan(1)", false},
      {"9\xC3\xA9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(usage_is_busy(c.value), c.busy) << c.value;

  // Beyond a double's range the magnitude decides, whichever way the digits are written.
  const std::string zeros(400, '0');
  // Neither the digit count nor the exponent settles the side alone: 800 zeros with e-300 still
  // leave 10^500.
  const std::pair<std::string, bool> out_of_range[] = {
      {"1" + zeros, true},                    // 10^400 without an exponent
      {"1" + zeros + zeros + "e-300", true},  // 10^500
      {"0." + zeros + "1", false},            // 10^-401
      {"0." + zeros + "1e-99999999999999999999", false},
      {"1e99999999999999999999", true},
      {"-1" + zeros, false},
  };
  for (const auto& [value, busy] : out_of_range) EXPECT_EQ(usage_is_busy(value), busy) << value;
}

// Digits with at most one leading plus are accepted, up to 2^64 - 1. One more yields nullopt
// instead of wrapping or clamping, and so does the HTTP date form.
TEST(RetryAfter, WholeSecondsOnly) {
  struct Case {
    std::string_view value;
    std::optional<std::uint64_t> seconds;
  };
  const Case cases[] = {
      {"7", 7},
      {"+5", 5},
      {"0", 0},
      {"0012", 12},
      {"18446744073709551615", 18446744073709551615u},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},  // 20 digits
      {"5.0", std::nullopt},
      {"-1", std::nullopt},
      {"5s", std::nullopt},
      {"5 s", std::nullopt},
      {"1 2", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"++5", std::nullopt},
      {"\xD9\xA5", std::nullopt},  // an Arabic-Indic digit
  };
  for (const auto& c : cases) EXPECT_EQ(parse_retry_after(c.value), c.seconds) << c.value;
}

}  // namespace
}  // namespace velto::api
