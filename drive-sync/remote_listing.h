// The decrypted full listing of the remote tree, as the state database applies it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "drive-core/drive/remote_records.h"

namespace velto::state {

struct RemoteListing {
  std::vector<drive::RemoteFolder> folders;  // each folder after its parent
  std::vector<drive::RemoteFile> files;
  std::uint64_t cursor = 0;  // the change-feed position matching the listing
  // Ids of listed folders and files that could not be decrypted and were left out, the listed
  // descendants of a skipped folder included. What the database holds for them, and below them,
  // stays as it is: a listing never removes what it could not read.
  std::vector<std::string> unreadable_ids;
};

// A listed folder and a listed file as the service sent them, still sealed: what a listing keeps
// in the database page by page until it has read every page and walks them.
struct SealedFolder {
  std::string folder_id;
  std::optional<std::string> parent_id;
  std::string wrapped_key;
  std::optional<std::string> name_enc;
  std::uint64_t created_at = 0;
  friend bool operator==(const SealedFolder&, const SealedFolder&) = default;
};
struct SealedFile {
  std::string file_id;
  std::string folder_id;
  std::string wrapped_fek;
  std::string name_enc;
  std::uint64_t size = 0;  // as the service gave it, whatever its value
  std::uint32_t chunk_count = 0;
  std::uint64_t created_at = 0;
  friend bool operator==(const SealedFile&, const SealedFile&) = default;
};
// A sealed record and its place among those of its kind: 1 for the first stored, then growing.
template <class Record>
struct Staged {
  std::int64_t position = 0;
  Record record;
};

}  // namespace velto::state
