/*
 * Parses version texts strictly and orders them by precedence. Parsing cuts the text from the
 * right, build metadata first, then the pre-release, then the three numbers, and keeps the
 * pre-release identifiers as validated text. The comparison relies on that validation: identifiers
 * are not empty, and numeric ones have no leading zeros.
 */
#include "platform/updater/semantic_version.h"

#include <fmt/format.h>

#include <charconv>
#include <optional>

namespace velto::updater {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// True for an empty text as well, so callers rule that out first.
bool all_digits(std::string_view s) {
  for (char c : s) {
    if (!is_digit(c)) return false;
  }
  return true;
}

// A numeric identifier: digits only, no leading zero unless it is "0", within 64 bits.
std::optional<std::uint64_t> number(std::string_view s) {
  // "0" passes, "01" and "" do not.
  if (s.empty() || !all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
  // from_chars reports an error for a value beyond 64 bits, such as 18446744073709551616.
  if (error != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Splits `s` at every `separator`, keeping empty pieces.
std::vector<std::string_view> split(std::string_view s, char separator) {
  // "1..2" gives "1", "" and "2", and an empty text gives one empty piece, which lets the callers
  // refuse doubled or trailing separators.
  std::vector<std::string_view> pieces;
  while (true) {
    const auto at = s.find(separator);
    pieces.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    s.remove_prefix(at + 1);
  }
}

bool valid_identifiers(const std::vector<std::string_view>& identifiers, bool numeric_rule) {
  for (std::string_view id : identifiers) {
    if (id.empty()) return false;
    for (char c : id) {
      if (!is_identifier_char(c)) return false;
    }
    // "01" is refused in a pre-release but accepted in build metadata, which plays no part in
    // ordering.
    if (numeric_rule && all_digits(id) && !number(id)) return false;
  }
  return true;
}

std::weak_ordering compare_identifier(std::string_view a, std::string_view b) {
  const bool a_numeric = all_digits(a);
  const bool b_numeric = all_digits(b);
  if (a_numeric && b_numeric) {
    // Without leading zeros, a longer number is a larger one.
    if (a.size() != b.size()) return a.size() <=> b.size();
    // At equal length the order of the characters is the order of the numbers: "19" is below "21",
    // while "9" and "10" were settled by length above.
    return a <=> b;
  }
  if (a_numeric != b_numeric)
    return a_numeric ? std::weak_ordering::less : std::weak_ordering::greater;
  return a <=> b;
}

}  // namespace

Result<SemanticVersion> SemanticVersion::parse(std::string_view text) {
  auto unreadable = [&] { return fail(fmt::format("version illisible : « {} »", text)); };
  std::string_view rest = text;
  std::string_view build;
  // The plus is looked for before the hyphen because build metadata may contain hyphens:
  // "1.0.0+a-b" has no pre-release.
  if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
    build = rest.substr(plus + 1);
    rest = rest.substr(0, plus);
    if (!valid_identifiers(split(build, '.'), false)) return unreadable();
  }
  std::string_view pre;
  bool has_pre = false;
  // The first hyphen separates; later ones belong to the identifiers, so "1.0.0-rc-1" has the
  // single identifier "rc-1".
  if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
    pre = rest.substr(dash + 1);
    rest = rest.substr(0, dash);
    // Tells "1.0.0-", refused below for its empty identifier, from "1.0.0".
    has_pre = true;
  }
  const auto core = split(rest, '.');
  if (core.size() != 3) return unreadable();
  const auto major = number(core[0]);
  const auto minor = number(core[1]);
  const auto patch = number(core[2]);
  if (!major || !minor || !patch) return unreadable();

  SemanticVersion version;
  version.text_ = std::string(text);
  version.major_ = *major;
  version.minor_ = *minor;
  version.patch_ = *patch;
  if (has_pre) {
    const auto identifiers = split(pre, '.');
    if (!valid_identifiers(identifiers, true)) return unreadable();
    for (std::string_view id : identifiers) version.pre_release_.emplace_back(id);
  }
  return version;
}

std::weak_ordering compare_precedence(const SemanticVersion& a, const SemanticVersion& b) {
  if (auto c = a.major() <=> b.major(); c != 0) return c;
  if (auto c = a.minor() <=> b.minor(); c != 0) return c;
  if (auto c = a.patch() <=> b.patch(); c != 0) return c;
  const auto& pa = a.pre_release();
  const auto& pb = b.pre_release();
  if (pa.empty() || pb.empty()) {
    if (pa.empty() && pb.empty()) return std::weak_ordering::equivalent;
    // 1.0.0 is above 1.0.0-rc.1.
    return pa.empty() ? std::weak_ordering::greater : std::weak_ordering::less;
  }
  for (std::size_t i = 0; i < pa.size() && i < pb.size(); ++i) {
    if (auto c = compare_identifier(pa[i], pb[i]); c != 0) return c;
  }
  // All shared identifiers are equal here, so "alpha" is below "alpha.1".
  return pa.size() <=> pb.size();
}

}  // namespace velto::updater
