// The children of one folder as the window's folders tab lists them: each item's own rule, the
// rule in force and whether its content is on the computer, all read from the state database.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "drive-sync/rule.h"

namespace velto::sync {

// Whether an item's content is on the computer.
enum class Availability {
  Local,    // a file with a local copy recorded; a folder whose files all have one (or no file)
  Cloud,    // a file without a local copy; a folder none of whose files has one
  Partial,  // a folder some of whose files have a local copy
};

// "local", "cloud" or "partial".
constexpr std::string_view availability_text(Availability availability) {
  switch (availability) {
    case Availability::Local:
      return "local";
    case Availability::Cloud:
      return "cloud";
    case Availability::Partial:
      return "partial";
  }
  return "cloud";
}

// One child of a listed folder.
struct FolderEntry {
  std::string name;  // as the state database stores it
  bool is_folder = false;
  std::uint64_t size = 0;                      // bytes, as the state database holds them
  std::optional<state::Rule> rule;             // the item's own rule; none when it only inherits
  state::Rule effective = state::Rule::Cloud;  // the rule in force
  Availability availability = Availability::Cloud;

  friend bool operator==(const FolderEntry&, const FolderEntry&) = default;
};

}  // namespace velto::sync
