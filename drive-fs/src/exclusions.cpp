/*
 * Decides whether a path is left out of sync, by matching its components one by one against
 * wildcard patterns. The pattern set lowers each pattern once and files it under its first or last
 * character, so a name is tried against a few candidates rather than the whole list. A candidate's
 * literal ends are compared first, and the full matcher runs only when they fit. The control's
 * lock guards the set while a path is matched.
 */
#include "drive-fs/exclusions.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <shared_mutex>

#include "drive-fs/sync_control.h"
#include "lower_case.h"

namespace velto::sync {
namespace {

constexpr std::array<std::string_view, 32> kDefaultExclusions = {
    "~$*",
    ".~*",
    "~*.tmp",
    "*.tmp",
    "*.swp",
    "*.swx",
    "*.kate-swp",
    "*.lck",
    ".goutputstream-*",
    "*.part",
    "*.partial",
    "*.filepart",
    "*.crdownload",
    ".com.google.Chrome.*",
    ".parms.db",
    ".parms.db-shm",
    ".parms.db-wal",
    ".sentry-native_client",
    ".sentry-native_server",
    "kDrive Rescue Folder",
    ".kDrive-cache",
    "*.symform",
    "*.symform-store",
    "*.unison",
    ".sync.ffs_db",
    ".synkron.*",
    ".directory",
    "Thumbs.db",
    "desktop.ini",
    "System Volume Information",
    "$Recycle.Bin",
    "~BROMIUM",
};

// Greedy matching with one back-track point, the last star: enough for '*' and '?'. A star of
// the pattern is read as one before anything else, even where the name holds a '*'.
bool match_lowered(std::u32string_view pattern, std::u32string_view name) {
  std::size_t p = 0;
  std::size_t n = 0;
  std::size_t star = std::u32string_view::npos;
  std::size_t mark = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == U'*') {
      // Remembers the star and lets it cover nothing at first; a later mismatch makes it cover one
      // more code point and starts again after it. With `*.tmp` on `a.tmp.tmp`, the pattern runs
      // out at position 5 with name left over, so `mark` moves on from 1 until, at 5, the second
      // `.tmp` reaches the end.
      star = p;
      mark = n;
      ++p;
    } else if (p < pattern.size() && (pattern[p] == U'?' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (star != std::u32string_view::npos) {
      ++mark;
      n = mark;
      p = star + 1;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == U'*') ++p;
  return p == pattern.size();
}

bool is_separator(char c) { return c == '\\' || c == '/'; }

// `literal` (with '?' for any code point) covers `text` exactly.
bool literal_fits(std::u32string_view literal, std::u32string_view text) {
  for (std::size_t i = 0; i < literal.size(); ++i) {
    if (literal[i] != U'?' && literal[i] != text[i]) return false;
  }
  return true;
}

}  // namespace

std::span<const std::string_view> default_exclusions() { return kDefaultExclusions; }

// Both sides are lowered, so case does not count, and the pattern has to cover the whole name.
bool wildcard_match(std::string_view pattern, std::string_view name) {
  return match_lowered(detail::lower_code_points(pattern), detail::lower_code_points(name));
}

ExclusionPatterns::ExclusionPatterns(std::vector<std::string> patterns)
    : texts_(std::move(patterns)) {
  compiled_.reserve(texts_.size());
  for (const auto& given : texts_) {
    Compiled pattern;
    pattern.lowered = detail::lower_code_points(given);
    const auto first_star = pattern.lowered.find(U'*');
    pattern.has_star = first_star != std::u32string::npos;
    // `head` and `tail` are the literal lengths before the first star and after the last. `~*.tmp`
    // has a head of 1 and a tail of 4; without a star the head is the whole pattern.
    pattern.head = pattern.has_star ? first_star : pattern.lowered.size();
    pattern.tail = pattern.has_star ? pattern.lowered.size() - pattern.lowered.rfind(U'*') - 1 : 0;
    const auto index = static_cast<std::uint32_t>(compiled_.size());
    const std::u32string& lowered = pattern.lowered;
    // Each pattern goes into exactly one list: `~$*` under `~`, `*.tmp` under its last character
    // `p`, and `*` into the unindexed one. A `?` or a code point of 128 or more cannot serve as a
    // key, so such an end falls through to the next test.
    if (pattern.head > 0 && lowered.front() != U'?' && lowered.front() < 128) {
      by_first_[lowered.front()].push_back(index);
    } else if (pattern.tail > 0 && lowered.back() != U'?' && lowered.back() < 128) {
      by_last_[lowered.back()].push_back(index);
    } else {
      unindexed_.push_back(index);
    }
    compiled_.push_back(std::move(pattern));
  }
}

bool ExclusionPatterns::any_matches(std::u32string_view name) const {
  const auto tried = [&](const std::vector<std::uint32_t>& indices) {
    return std::any_of(indices.begin(), indices.end(),
                       [&](std::uint32_t i) { return compiled_[i].matches(name); });
  };
  // `front` and `back` need a character. Nothing is missed: an indexed pattern has a literal end,
  // which an empty name cannot fit.
  if (name.empty()) return tried(unindexed_);
  return (name.front() < 128 && tried(by_first_[name.front()])) ||
         (name.back() < 128 && tried(by_last_[name.back()])) || tried(unindexed_);
}

bool ExclusionPatterns::Compiled::matches(std::u32string_view name) const {
  const std::u32string_view text = lowered;
  // Without a star the literal test is the whole answer; with one, a name that does not start
  // and end as the pattern does cannot match, and only the others need the full matcher.
  if (!has_star) return text.size() == name.size() && literal_fits(text, name);
  // The size test keeps head and tail from overlapping: `ab*ba` needs four code points, so `aba`
  // fails here although both its ends fit. It also keeps the `substr` calls in range.
  return name.size() >= head + tail && literal_fits(text.substr(0, head), name.substr(0, head)) &&
         literal_fits(text.substr(text.size() - tail), name.substr(name.size() - tail)) &&
         match_lowered(text, name);
}

// One excluded component excludes the whole path: `docs/Thumbs.db/x` matches at its second name.
// Empty components, as from doubled separators, are skipped.
bool ExclusionPatterns::match(std::string_view relative_path) const {
  // Every pushed path comes here: one buffer per thread spares an allocation per name.
  thread_local std::u32string name;
  std::size_t start = 0;
  while (start < relative_path.size()) {
    std::size_t end = start;
    while (end < relative_path.size() && !is_separator(relative_path[end])) ++end;
    if (end > start) {
      detail::lower_code_points(relative_path.substr(start, end - start), name);
      if (any_matches(name)) return true;
    }
    start = end + 1;
  }
  return false;
}

bool match_exclusion(const SyncControl& control, std::string_view relative_path) {
  // A shared lock, so that several threads can match at once.
  std::shared_lock lock(control.exclusions_mutex_);
  return control.exclusions_.match(relative_path);
}

}  // namespace velto::sync
