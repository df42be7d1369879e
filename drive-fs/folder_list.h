// The children of one folder as the window's folders tab lists them: each item's own rule, the
// rule in force and whether its content is on the computer, all read from the state database,
// without the network and without looking at the disk.
//
// Threads: `list_folder` runs under whatever lock guards the database it is given;
// `list_folder_locked` takes the provider's database lock once for the whole listing (every
// count and rule it reads), so the engine, uploads and callbacks wait for it meanwhile.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drive-core/base/error.h"
#include "drive-sync/rule.h"

namespace velto::state {
class StateDb;
}

namespace velto::sync {

class SyncProvider;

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

// The children of the folder at `relative_path` (names joined with "\", the empty text for the
// root): folders first, then files, each group by names lower-cased (full Unicode lower-casing)
// and compared byte for byte; names equal once lower-cased keep the database's order. A folder's
// availability counts the files of its whole subtree: "local" with none or all of them here,
// "cloud" with none here, "partial" otherwise. A path the database does not know fails with "{}
// inconnu" (the path as given: " inconnu" for the root before the first listing); a database
// error fails the whole listing.
[[nodiscard]] Result<std::vector<FolderEntry>> list_folder(state::StateDb& db,
                                                           std::string_view relative_path);

// `list_folder` under one hold of the provider's database lock.
[[nodiscard]] Result<std::vector<FolderEntry>> list_folder_locked(SyncProvider& provider,
                                                                  std::string_view relative_path);

}  // namespace velto::sync
