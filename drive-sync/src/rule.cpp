/*
 * Converts rules to and from their stored text. Both functions must know the same words, or a
 * stored rule would read back as none.
 */
#include "drive-sync/rule.h"

namespace velto::state {

std::string_view rule_text(Rule rule) {
  switch (rule) {
    case Rule::Local:
      return "local";
    case Rule::Excluded:
      return "excluded";
    case Rule::Cloud:
      break;
  }
  return "cloud";
}

std::optional<Rule> rule_from_text(std::string_view text) {
  if (text == "cloud") return Rule::Cloud;
  if (text == "local") return Rule::Local;
  if (text == "excluded") return Rule::Excluded;
  return std::nullopt;
}

}  // namespace velto::state
