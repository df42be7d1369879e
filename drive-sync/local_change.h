// What the sync root must undergo after a remote listing or change batch was committed.
//
// Paths are relative to the sync root: the names from the root's child down to the item, joined
// with "\"; the root itself has the empty path.
#pragma once

#include <string>
#include <variant>

namespace velto::state {

enum class ItemKind { File, Folder };

// The item now exists remotely at `path`.
struct Created {
  std::string id;
  ItemKind kind = ItemKind::File;
  std::string path;
  friend bool operator==(const Created&, const Created&) = default;
};

// The item now lives at `to` instead of `from` (other folder, other name, or both).
struct Moved {
  std::string id;
  ItemKind kind = ItemKind::File;
  std::string from;
  std::string to;
  friend bool operator==(const Moved&, const Moved&) = default;
};

// The file at `path` was replaced by a new version, now stored under `id`.
struct ContentChanged {
  std::string id;
  std::string old_id;
  std::string path;
  friend bool operator==(const ContentChanged&, const ContentChanged&) = default;
};

// The item at `path` no longer exists remotely, nor does anything below it.
struct Deleted {
  ItemKind kind = ItemKind::File;
  std::string path;
  friend bool operator==(const Deleted&, const Deleted&) = default;
};

using LocalChange = std::variant<Created, Moved, ContentChanged, Deleted>;

}  // namespace velto::state
