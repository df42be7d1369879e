// The exclusion patterns over "{relative path}\n{pattern}\n{pattern}…". A list matches a path
// exactly when some pattern matches some of its names, whatever shortcuts the list takes; and
// on ASCII texts, where lower-casing is plain, wildcard_match agrees with a reference matcher.
#include "drive-fs/exclusions.h"

#include <string>
#include <vector>

#include "drive-core/base/fatal.h"
#include "fuzz/fuzz_target.h"

using velto::check_invariant;

namespace {

// A text with more lines is read up to this many patterns and the rest is ignored, which bounds
// the work per input: every name meets every pattern.
constexpr std::size_t kMaxPatterns = 40;

bool is_ascii(std::string_view text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// "*" any run, "?" one character, anything else itself ignoring ASCII case: by dynamic
// programming over both texts.
bool reference_match(std::string_view pattern, std::string_view name) {
  // row[n] tells whether the pattern characters read so far match exactly the first n characters
  // of the name. Before any of them is read, only the empty start matches.
  std::vector<bool> row(name.size() + 1, false), next(name.size() + 1);
  row[0] = true;
  for (char p : pattern) {
    next.assign(name.size() + 1, false);
    if (p == '*') {
      bool reached = false;
      // A star keeps every length already reached and all longer ones. For "a*" over "abc", the
      // row after "a" is 0 1 0 0 and after the star 0 1 1 1.
      for (std::size_t n = 0; n <= name.size(); ++n) next[n] = reached = reached || row[n];
    } else {
      for (std::size_t n = 0; n < name.size(); ++n) {
        // next[0] stays false, since anything but a star must take one character.
        next[n + 1] = row[n] && (p == '?' || lower(p) == lower(name[n]));
      }
    }
    row.swap(next);
  }
  return row[name.size()];
}

std::vector<std::string_view> names_of(std::string_view path) {
  std::vector<std::string_view> names;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("\\/", start);
    if (end == std::string_view::npos) end = path.size();
    // Separators side by side or at either end give no name, so "\\a//" yields just "a" and no
    // pattern is ever tried on an empty name.
    if (end > start) names.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = velto::fuzz::input_text(data, size);
  const auto first = velto::fuzz::split_fields(text, '\n', 2);
  const std::string_view path = first[0];
  std::vector<std::string> patterns;
  // A blank line between two others is kept as an empty pattern; a line feed at the very end adds
  // none.
  for (text = first[1]; !text.empty() && patterns.size() < kMaxPatterns;) {
    const auto line = velto::fuzz::split_fields(text, '\n', 2);
    patterns.emplace_back(line[0]);
    text = line[1];
  }

  bool any = false;
  for (std::string_view name : names_of(path)) {
    for (const std::string& pattern : patterns) {
      const bool matched = velto::sync::wildcard_match(pattern, name);
      // The reference folds only A to Z, so other texts skip this comparison, but their result
      // still counts in "any" below.
      if (is_ascii(pattern) && is_ascii(name)) {
        check_invariant(matched == reference_match(pattern, name),
                        "motif lu autrement que sa référence");
      }
      any = any || matched;
    }
  }
  check_invariant(velto::sync::ExclusionPatterns(patterns).match(path) == any,
                  "la liste de motifs ne répond pas comme ses motifs");
  return 0;
}

void velto::fuzz::write_seeds(Seeds& seeds) {
  std::string defaults;
  for (std::string_view pattern : sync::default_exclusions()) {
    // The line feed comes before each pattern, so a path can be put directly in front of the whole
    // text.
    defaults += "\n";
    defaults += pattern;
  }
  const std::pair<std::string, std::string> paths[] = {
      {"thumbs", "photos\\Thumbs.db"},   {"office-lock", "notes\\~$lettre.docx"},
      {"part-file", "films/grand.PART"}, {"plain", "docs\\rapport.pdf"},
      {"unicode", "RÉSUMÉ.TMP"},         {"deep", "a\\b\\c\\d\\.directory\\e"},
  };
  for (const auto& [name, path] : paths) seeds.add("defaults-" + name, path + defaults);
  seeds.add("question-marks", "x.tmp\n*.t?p\n?");
  // The name ends in "b", so the first pattern fails only after its stars could be tried in many
  // places, while the second matches.
  seeds.add("stars", "aaaaaaaaaaaaaaaaaaaab\n*a*a*a\na*a*b");
  seeds.add("empty-names", "\\\\a//\n*");
  seeds.add("sigma", "ΣΟΦΟΣ\nσοφος");
}
