// One change of the remote tree as the state database's mirror takes it (`apply_changes`). The
// sync engine makes it from the drive layer's `drive::FeedChange`, the decrypted entry of the
// change feed.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "drive-core/drive/remote_records.h"

namespace velto::state {

struct UpsertFolder {
  drive::RemoteFolder folder;
};

struct UpsertFile {
  drive::RemoteFile file;
  // The id of the file this one replaces: a new version of a file gets a new id.
  std::optional<std::string> ref_id;
};

struct Delete {
  std::string id;
  bool is_folder = false;  // what the entry said; the removal does not depend on it
};

using MirrorChange = std::variant<UpsertFolder, UpsertFile, Delete>;

}  // namespace velto::state
