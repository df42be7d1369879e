// Path patterns of the local development service: "/v1/folders/{id}/move" matches a path
// segment by segment; "{name}" captures one whole segment, and a last "{name*}" captures the
// rest of the path (one segment or more, slashes included). Captured values are
// percent-decoded; the literal segments are compared with the raw path as received.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto::devservice {

class PathPattern {
 public:
  // Stops the program on a malformed pattern: patterns are written by the service's own code.
  explicit PathPattern(std::string_view pattern);

  // The captured values by name when `path` (raw, without query) matches; none otherwise.
  [[nodiscard]] std::optional<std::map<std::string, std::string>> match(
      std::string_view path) const;

  [[nodiscard]] const std::string& text() const { return text_; }

 private:
  struct Segment {
    std::string text;  // the literal, or the capture's name
    bool capture = false;
    bool rest = false;
  };
  std::string text_;
  std::vector<Segment> segments_;
};

// "%2F" -> "/", "+" stays "+"; a malformed escape is kept as it stands.
std::string percent_decode(std::string_view text);

}  // namespace velto::devservice
