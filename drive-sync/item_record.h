// One mirrored remote item, as a row of the state database's `items` table holds it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "drive-core/drive/remote_records.h"
#include "drive-sync/rule.h"

namespace velto::state {

// The local copy of a file, as last known to match the remote content.
struct SyncedCopy {
  std::int64_t size = 0;   // bytes
  std::int64_t mtime = 0;  // last-write time, Unix seconds

  friend bool operator==(const SyncedCopy&, const SyncedCopy&) = default;
};

struct ItemRecord {
  std::string id;                        // the remote id (UUID text)
  bool is_folder = false;                // stored as kind "folder" or "file"
  std::optional<std::string> parent_id;  // none only for the remote root folder
  std::string name;                      // decrypted; empty for the root
  std::int64_t size = 0;                 // plaintext bytes; 0 for folders
  std::int64_t remote_ts = 0;            // Unix seconds
  std::optional<SyncedCopy> synced;      // none: no local copy known to match
  std::optional<Rule> rule;              // none: the item inherits its rule

  friend bool operator==(const ItemRecord&, const ItemRecord&) = default;
};

// The row a listed folder or file gives: no local copy, no own rule, so that writing it keeps
// the ones already stored.
ItemRecord folder_to_item(const drive::RemoteFolder& folder);
ItemRecord file_to_item(const drive::RemoteFile& file);

}  // namespace velto::state
