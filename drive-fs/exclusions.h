// Exclusion patterns: which local names the engine never pushes.
//
// A pattern is matched against one path component (a file or folder name), never a whole path:
// '*' matches any run of characters (the empty run included), '?' exactly one character, every
// other character itself; there is no escape and no character class ('[' is a plain
// character). Case is ignored: both sides are lower-cased with full Unicode lower-casing,
// independent of the user's language, and compared code point by code point.
//
// Pure functions; they take no lock except `match_exclusion`, which holds the control's
// exclusion read lock for the whole test (sync_control.h).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velto::sync {

// The 32 patterns a new control starts with, in the order the window shows them.
std::span<const std::string_view> default_exclusions();

// True when `name` matches `pattern` (both texts; invalid UTF-8 is read with replacement
// characters).
bool wildcard_match(std::string_view pattern, std::string_view name);

// A list of patterns kept as given, with their lower-cased code points ready for matching.
class ExclusionPatterns {
 public:
  ExclusionPatterns() = default;
  explicit ExclusionPatterns(std::vector<std::string> patterns);

  [[nodiscard]] const std::vector<std::string>& texts() const { return texts_; }

  // True when any component of `relative_path` (names separated by "\" or "/") matches any
  // pattern. The empty path (the sync root) matches nothing.
  [[nodiscard]] bool match(std::string_view relative_path) const;

 private:
  // A pattern lower-cased, with the literal runs before its first and after its last '*' that
  // any matching name must start and end with: most names fail on them at once.
  struct Compiled {
    std::u32string lowered;
    bool has_star = false;
    std::size_t head = 0;  // code points before the first '*' (all of them without a star)
    std::size_t tail = 0;  // code points after the last '*'

    [[nodiscard]] bool matches(std::u32string_view name) const;
  };
  // Whether a name matches matters, not which pattern: each pattern that starts (else ends)
  // with a fixed ASCII character is only tried on names that start (end) with it.
  [[nodiscard]] bool any_matches(std::u32string_view name) const;

  std::vector<std::string> texts_;
  std::vector<Compiled> compiled_;                        // one per text, in the same order
  std::array<std::vector<std::uint32_t>, 128> by_first_;  // indices into compiled_
  std::array<std::vector<std::uint32_t>, 128> by_last_;
  std::vector<std::uint32_t> unindexed_;
};

class SyncControl;

// True when a component of `relative_path` matches one of the control's current patterns; so
// "a\Thumbs.db\b" is excluded by its middle component and everything below an excluded folder
// is excluded. Holds the control's exclusion read lock for the whole test: a concurrent
// `set_exclusions` is seen entirely or not at all.
bool match_exclusion(const SyncControl& control, std::string_view relative_path);

}  // namespace velto::sync
