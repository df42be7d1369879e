// The updater's versions over "{a}\n{b}\n{c}", three texts. Each is read exactly when a
// reference reader of the grammar (three numbers within 64 bits without leading zeros, then
// "-" and dot-separated pre-release identifiers, then "+" and build identifiers) reads it, with
// the same parts. Precedence agrees with a reference comparison (numeric identifiers compared
// as numbers), is reflexive, antisymmetric and transitive, and ignores build metadata.
#include "platform/updater/semantic_version.h"

#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include "drive-core/base/fatal.h"
#include "fuzz/fuzz_target.h"

using velto::check_invariant;
namespace updater = velto::updater;

namespace {

// What the reference reader keeps of a version. Build metadata is checked but not stored, as
// precedence ignores it.
struct Parts {
  std::uint64_t numbers[3] = {};
  // Empty means a release. There is no confusion with an empty pre-release, since "1.0.0-" is
  // refused.
  std::vector<std::string> pre;
};

bool digit(char c) { return c >= '0' && c <= '9'; }
bool identifier_char(char c) {
  return digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Reads digits at `at` as a number without leading zero that fits 64 bits.
std::optional<std::uint64_t> read_number(std::string_view text, std::size_t& at) {
  const std::size_t start = at;
  while (at < text.size() && digit(text[at])) ++at;
  // A lone "0" passes, "01" does not. On a refusal `at` has already moved past the digits, so
  // callers give up instead of trying again from there.
  if (at == start || (at - start > 1 && text[start] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  // The run holds nothing but digits and at least one, so the only error left is a value too
  // large, such as 18446744073709551616.
  const auto [end, error] = std::from_chars(text.data() + start, text.data() + at, value);
  if (error != std::errc()) return std::nullopt;
  return value;
}

// Reads dot-separated identifiers up to `stop` (or the end); numeric ones checked for leading
// zeros and size when `numeric_rule`.
std::optional<std::vector<std::string>> read_identifiers(std::string_view text, std::size_t& at,
                                                         char stop, bool numeric_rule) {
  std::vector<std::string> ids;
  while (true) {
    const std::size_t start = at;
    bool all_digits = true;
    while (at < text.size() && identifier_char(text[at])) all_digits &= digit(text[at++]);
    // Refuses an empty identifier wherever it falls: right after the "-" or "+", between two dots
    // as in "a..b", or after a last dot.
    if (at == start) return std::nullopt;
    if (numeric_rule && all_digits) {
      std::size_t again = start;
      // Reads from a copy of the position, so `at` stays at the end of the identifier. "01" is
      // refused here while "1a" never arrives. This also bounds each numeric identifier to 64
      // bits, which the std::stoull calls in reference_compare rely on to not throw.
      if (!read_number(text, again) || again != at) return std::nullopt;
    }
    ids.emplace_back(text.substr(start, at - start));
    // The stop character is left unread, for the caller to find at `at`.
    if (at == text.size() || text[at] == stop) return ids;
    if (text[at] != '.') return std::nullopt;
    ++at;
  }
}

std::optional<Parts> reference_parse(std::string_view text) {
  Parts parts;
  std::size_t at = 0;
  for (int i = 0; i < 3; ++i) {
    auto n = read_number(text, at);
    if (!n) return std::nullopt;
    parts.numbers[i] = *n;
    if (i < 2) {
      if (at == text.size() || text[at] != '.') return std::nullopt;
      ++at;
    }
  }
  // The "-" counts only directly after the third number. In "1.0.0+b-c" the "+" comes first, so
  // the hyphen is part of the build identifier.
  if (at < text.size() && text[at] == '-') {
    ++at;
    auto pre = read_identifiers(text, at, '+', true);
    if (!pre) return std::nullopt;
    parts.pre = std::move(*pre);
  }
  if (at < text.size() && text[at] == '+') {
    ++at;
    // Nothing may follow the build identifiers, so NUL serves as a stop that the grammar never
    // uses. A text that does contain a NUL returns early from the reader and is then refused
    // because the end was not reached. Leading zeros are allowed here: "z.001" passes.
    if (!read_identifiers(text, at, '\0', false) || at != text.size()) return std::nullopt;
  }
  if (at != text.size()) return std::nullopt;
  return parts;
}

// Brings the ordering to -1, 0 or 1, the values reference_compare returns, so that the two can be
// compared and negated.
int sign(std::weak_ordering o) { return o < 0 ? -1 : o > 0 ? 1 : 0; }
// Uses comparisons instead of a subtraction, which would wrap around for unsigned numbers and
// sizes.
template <class T>
int sign_of(const T& a, const T& b) {
  return a < b ? -1 : b < a ? 1 : 0;
}

int reference_compare(const Parts& a, const Parts& b) {
  for (int i = 0; i < 3; ++i) {
    if (int c = sign_of(a.numbers[i], b.numbers[i])) return c;
  }
  // A release ranks above its pre-releases.
  if (a.pre.empty() || b.pre.empty())
    return a.pre.empty() == b.pre.empty() ? 0 : a.pre.empty() ? 1 : -1;
  for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const std::string& x = a.pre[i];
    const std::string& y = b.pre[i];
    // Identifiers are never empty, so finding no other character means that all are digits.
    const bool xn = x.find_first_not_of("0123456789") == std::string::npos;
    const bool yn = y.find_first_not_of("0123456789") == std::string::npos;
    int c = 0;
    if (xn && yn) {
      // Compared as numbers, 2 ranks below 11; as texts, "11" would come first.
      c = sign_of(std::stoull(x), std::stoull(y));
    } else if (xn != yn) {
      // A numeric identifier ranks below one with a letter or hyphen, whatever its value:
      // "beta.11" is below "beta.x".
      c = xn ? -1 : 1;
    } else {
      // Compares byte by byte, so upper case ranks below lower case: "B" comes before "a".
      c = sign_of(x, y);
    }
    if (c) return c;
  }
  // Reached when the shared identifiers are all equal: the longer list ranks higher, so "a" is
  // below "a.b" and equal lengths give 0.
  return sign_of(a.pre.size(), b.pre.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto texts = velto::fuzz::split_fields(velto::fuzz::input_text(data, size), '\n', 3);
  std::vector<updater::SemanticVersion> versions;
  std::vector<Parts> parts;
  for (std::string_view text : texts) {
    const auto version = updater::SemanticVersion::parse(text);
    const auto expected = reference_parse(text);
    // Must precede the uses of `expected` below: once the two readers agree, a version that was
    // read guarantees that the reference has its parts too.
    check_invariant(version.has_value() == expected.has_value(), "version lue à tort");
    if (!version) {
      check_invariant(
          version.error().message() == "version illisible : « " + std::string(text) + " »",
          "refus de version d'un autre texte");
      continue;
    }
    check_invariant(version->text() == text && version->major() == expected->numbers[0] &&
                        version->minor() == expected->numbers[1] &&
                        version->patch() == expected->numbers[2] &&
                        version->pre_release() == expected->pre,
                    "version lue avec d'autres parties");
    // Without its build metadata it is the same version.
    const auto plus = text.find('+');
    if (plus != std::string_view::npos) {
      // The grammar allows a "+" only in front of the build identifiers, so cutting at the first
      // one removes exactly those: "1.0.0-rc.1+build.5" becomes "1.0.0-rc.1".
      const auto bare = updater::SemanticVersion::parse(text.substr(0, plus));
      check_invariant(bare && updater::compare_precedence(*bare, *version) == 0,
                      "métadonnées de construction prises en compte");
    }
    check_invariant(updater::compare_precedence(*version, *version) == 0, "version inégale");
    // Both lists grow together, so one index names the same version in each. A refused text adds
    // to neither and takes no part in the comparisons.
    versions.push_back(*version);
    parts.push_back(*expected);
  }
  for (std::size_t i = 0; i < versions.size(); ++i) {
    // The inner loops start from 0 again, so each pair is seen in both orders and equal indexes
    // are included; three versions give 3 x 3 x 3 = 27 triples.
    for (std::size_t j = 0; j < versions.size(); ++j) {
      const int c = sign(updater::compare_precedence(versions[i], versions[j]));
      check_invariant(c == reference_compare(parts[i], parts[j]),
                      "précédence autre que sa référence");
      check_invariant(c == -sign(updater::compare_precedence(versions[j], versions[i])),
                      "précédence non antisymétrique");
      for (std::size_t k = 0; k < versions.size(); ++k) {
        const int d = sign(updater::compare_precedence(versions[j], versions[k]));
        const int e = sign(updater::compare_precedence(versions[i], versions[k]));
        // Testing "not above" is enough: a descending chain i, j, k is checked as the ascending k,
        // j, i on another turn of the loops.
        if (c <= 0 && d <= 0) check_invariant(e <= 0, "précédence non transitive");
      }
    }
  }
  return 0;
}

void velto::fuzz::write_seeds(Seeds& seeds) {
  // The order of the texts within a case does not matter, since the target compares each pair both
  // ways. Refused texts test the reader alone: in "too-large" only "0.0.0" is left to compare,
  // with itself.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"release-order", {"0.2.1", "0.2.2", "0.10.0"}},
      {"pre-release-below", {"1.0.0-alpha", "1.0.0", "1.0.0-rc.1"}},
      {"semver-chain", {"1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta.11"}},
      {"numeric-vs-text", {"1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-beta.x"}},
      {"build-ignored", {"1.0.0+x", "1.0.0", "1.0.0+x.y-z.001"}},
      {"pre-and-build", {"1.0.0-rc.1+build.5", "1.0.0-rc.1", "1.0.0-rc.1+other"}},
      {"hyphens", {"1.0.0-alpha-1", "1.0.0--", "1.0.0-x-y-z.--"}},
      {"largest",
       {"18446744073709551615.0.0", "0.18446744073709551615.1", "0.0.0-18446744073709551615"}},
      {"too-large", {"18446744073709551616.0.0", "0.0.0-18446744073709551616", "0.0.0"}},
      {"leading-zeros", {"01.0.0", "1.0.0-01", "1.0.0+01"}},
      {"two-numbers", {"0.2", "v0.2.1", "0.2.1.0"}},
      {"empty-parts", {"1.0.0-", "1.0.0+", "1.0.0-a..b"}},
      {"foreign-chars", {"1.0.0-ä", "1.0.0 ", " 1.0.0"}},
      {"empty", {"", "", ""}},
      {"zero", {"0.0.0", "0.0.0-0", "0.0.0-0.0"}},
      {"shorter-list-below", {"1.0.0-a", "1.0.0-a.b", "1.0.0-a.b.c"}},
      {"mixed-prefix", {"1.0.0-1a", "1.0.0-1", "1.0.0-a1"}},
      {"case-order", {"1.0.0-B", "1.0.0-a", "1.0.0-A"}},
      {"plus-in-pre", {"1.0.0-a+b+c", "1.0.0+b-c", "1.0.0-+"}},
  };
  for (const auto& [name, texts] : cases) seeds.add(name, join_fields(texts, '\n'));
}
