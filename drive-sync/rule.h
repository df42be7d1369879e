// The availability rule of an item, or of the whole account.
#pragma once

#include <optional>
#include <string_view>

namespace velto::state {

enum class Rule {
  Cloud,     // "cloud": the item stays in the cloud only
  Local,     // "local": a local copy stays on the computer
  Excluded,  // "excluded": the item is not synchronised
};

// The stored text of a rule.
std::string_view rule_text(Rule rule);

// Exactly "cloud", "local" or "excluded"; any other text (other letter case included) is no rule.
std::optional<Rule> rule_from_text(std::string_view text);

}  // namespace velto::state
