// The decrypted records of one remote folder and one remote file, as the drive operations
// build them from the service's listing and change feed, and as the state database stores them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace velto::drive {

struct RemoteFolder {
  std::string id;                        // the record's folder_id
  std::string name;                      // decrypted; empty for the root folder
  std::optional<std::string> parent_id;  // none for the root folder
  std::uint64_t created_at = 0;          // Unix seconds, as the service gave it

  friend bool operator==(const RemoteFolder&, const RemoteFolder&) = default;
};

struct RemoteFile {
  std::string id;          // the record's file_id
  std::string folder_id;   // the folder that holds the file
  std::string name;        // decrypted
  std::uint64_t size = 0;  // plaintext bytes: stored size minus 45 per chunk, never below 0
  std::uint64_t created_at = 0;
  std::uint32_t chunk_count = 0;

  friend bool operator==(const RemoteFile&, const RemoteFile&) = default;
};

}  // namespace velto::drive
