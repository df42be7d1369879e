/*
 * Matches request paths against patterns made of literal segments, `{name}` captures and a final
 * `{name*}` that takes the rest. The constructor cuts a pattern into segments once; `match` cuts
 * the path with the same `split_segments` and compares the two lists in step. Captured text goes
 * through `percent_decode`, while literals are compared with the raw path.
 */
#include "devservice/path_pattern.h"

#include "drive-core/base/fatal.h"

namespace velto::devservice {
namespace {

// The views point into `path`, which must outlive them. Empty segments are kept: "/a/" gives "a"
// and "", so it does not match the pattern "/a".
std::vector<std::string_view> split_segments(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.starts_with('/')) path.remove_prefix(1);
  while (true) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == path.npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A `%` without two hex digits after it stays as it is: "%41" gives "A", but "%4" and "%zz"
    // are unchanged.
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

PathPattern::PathPattern(std::string_view pattern) : text_(pattern) {
  check_invariant(pattern.starts_with('/'), "motif de chemin sans « / » initial");
  auto parts = split_segments(pattern);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::string_view part = parts[i];
    Segment segment;
    if (part.size() >= 2 && part.front() == '{' && part.back() == '}') {
      part = part.substr(1, part.size() - 2);
      segment.capture = true;
      if (part.ends_with('*')) {
        check_invariant(i + 1 == parts.size(), "motif de chemin : « {…*} » ailleurs qu'à la fin");
        segment.rest = true;
        part.remove_suffix(1);
      }
      check_invariant(!part.empty(), "motif de chemin : capture sans nom");
    }
    segment.text = std::string(part);
    segments_.push_back(std::move(segment));
  }
}

std::optional<std::map<std::string, std::string>> PathPattern::match(std::string_view path) const {
  if (!path.starts_with('/')) return std::nullopt;
  // Split before decoding: an encoded "%2F" then lands inside its capture instead of cutting the
  // segment in two.
  auto parts = split_segments(path);
  std::map<std::string, std::string> captures;
  for (std::size_t i = 0; i < segments_.size(); ++i) {
    const Segment& s = segments_[i];
    if (i >= parts.size()) return std::nullopt;
    if (s.rest) {
      // The rest of the raw path, from this segment on.
      std::size_t start = static_cast<std::size_t>(parts[i].data() - path.data());
      std::string_view rest = path.substr(start);
      if (rest.empty()) return std::nullopt;
      // With "/files/{p*}", the rest of "/files/a/b%20c" starts at offset 7 and p becomes "a/b c".
      captures[s.text] = percent_decode(rest);
      return captures;
    }
    if (s.capture) {
      if (parts[i].empty()) return std::nullopt;
      captures[s.text] = percent_decode(parts[i]);
    } else if (parts[i] != s.text) {
      return std::nullopt;
    }
  }
  // The loop stops at the pattern's last segment, so a longer path is refused here.
  if (parts.size() != segments_.size()) return std::nullopt;
  return captures;
}

}  // namespace velto::devservice
