/*
 * Collects a target's seed inputs under checked names, and gives the targets text helpers and a
 * slow reference matcher. A bad or repeated name stops the program while the seeds are being
 * added, before it can be used for saving. split_fields undoes join_fields when asked for the same
 * number of fields, as long as only the last one contains the separator.
 */
#include <string>

#include "drive-core/base/fatal.h"
#include "fuzz/fuzz_target.h"

namespace velto::fuzz {

void Seeds::add(std::string name, std::string_view bytes) {
  for (char c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_';
    check_invariant(plain, "nom de germe invalide");
  }
  for (const auto& [known, bytes_known] : inputs_) {
    check_invariant(known != name, "nom de germe en double");
  }
  inputs_.emplace_back(std::move(name), std::string(bytes));
}

std::vector<std::string_view> split_fields(std::string_view text, char separator,
                                           std::size_t count) {
  std::vector<std::string_view> fields;
  fields.reserve(count);
  while (fields.size() + 1 < count) {
    const std::size_t at = text.find(separator);
    if (at == std::string_view::npos) break;
    // The fields are views into the caller's text, which must outlive them.
    fields.push_back(text.substr(0, at));
    text.remove_prefix(at + 1);
  }
  fields.push_back(text);
  // With a count of 3, "a" gives one field here and two empty ones are added.
  fields.resize(count);
  return fields;
}

std::string join_fields(const std::vector<std::string>& fields, char separator) {
  std::string out;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += separator;
    out += fields[i];
  }
  return out;
}

bool reference_wildcard_match(std::string_view pattern, std::string_view text) {
  std::vector<bool> row(text.size() + 1, false), next(text.size() + 1);
  row[0] = true;
  for (char p : pattern) {
    next.assign(text.size() + 1, false);
    bool reached = false;
    for (std::size_t t = 0; t <= text.size(); ++t) {
      if (p == '*') {
        next[t] = reached = reached || row[t];
      } else if (t > 0) {
        next[t] = row[t - 1] && text[t - 1] == p;
      }
    }
    row.swap(next);
  }
  return row[text.size()];
}

}  // namespace velto::fuzz
