// The decrypted full listing of the remote tree, as the state database applies it.
#pragma once

#include <cstdint>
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

}  // namespace velto::state
