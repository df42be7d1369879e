#include "platform/desktop/wildcard_match.h"

#include <cstddef>

namespace velto::desktop {

// Greedy matching with one backtrack point: a "*" first takes nothing; when the rest fails,
// the last "*" seen takes one more character and the rest is tried again. Earlier stars never
// need to take more, since the last one can absorb anything they would.
bool wildcard_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0;
  std::size_t t = 0;
  std::size_t star = std::string_view::npos;  // position in the pattern after the last "*"
  std::size_t star_text = 0;                  // where in the text that "*" started taking
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = ++p;
      star_text = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star;
      t = ++star_text;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace velto::desktop
