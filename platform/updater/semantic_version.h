// Semantic versions (semver.org 2.0.0) as the updater compares them: MAJOR.MINOR.PATCH, then an
// optional pre-release after "-" and optional build metadata after "+". Values; any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "drive-core/base/error.h"

namespace velto::updater {

class SemanticVersion {
 public:
  // Reads the whole text: three numbers without leading zeros, pre-release identifiers made of
  // [0-9A-Za-z-] (numeric ones without leading zeros), build identifiers of the same characters.
  // Anything else, "0.2" or "v0.2.1" among them, fails with "version illisible : « {text} »".
  [[nodiscard]] static Result<SemanticVersion> parse(std::string_view text);

  // The text as read, build metadata included.
  [[nodiscard]] const std::string& text() const { return text_; }
  [[nodiscard]] std::uint64_t major() const { return major_; }
  [[nodiscard]] std::uint64_t minor() const { return minor_; }
  [[nodiscard]] std::uint64_t patch() const { return patch_; }
  [[nodiscard]] const std::vector<std::string>& pre_release() const { return pre_release_; }

 private:
  SemanticVersion() = default;

  std::string text_;
  std::uint64_t major_ = 0;
  std::uint64_t minor_ = 0;
  std::uint64_t patch_ = 0;
  std::vector<std::string> pre_release_;
};

// Precedence: the three numbers in turn; then a version with a pre-release below the same one
// without; pre-release identifiers compared one by one (numeric ones as numbers and below
// alphanumeric ones, which compare as ASCII), a shorter list below a longer one it begins. Build
// metadata is ignored: 1.0.0+x and 1.0.0 are equivalent.
std::weak_ordering compare_precedence(const SemanticVersion& a, const SemanticVersion& b);

}  // namespace velto::updater
