// The record of the cloud-only files of a sync root while nothing is mounted over it, as the
// layer keeps it in the registration's data folder: what it needs to make each placeholder
// again at the next connect. The file lies in the user's data folder, so it is read as outside
// input: a record that makes no sense is refused whole.
//
// Format: "VCO1", then per placeholder, little-endian: path length (4) and path bytes
// (relative to the folder, never empty), attribute length (4, at most
// kLongestCloudOnlyAttribute) and bytes, size (8), mode (4), last-write time (8 seconds, 4
// nanoseconds below 10^9), access time (the same).
#pragma once

#include <time.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velto::cloudfiles {

inline constexpr std::size_t kLongestCloudOnlyAttribute = 64 * 1024;

struct CloudOnlyRecord {
  std::string path;       // below the folder, "/"-separated
  std::string attribute;  // the layer's state attribute, as it was
  std::uint64_t size = 0;
  std::uint32_t mode = 0;  // permission bits
  struct timespec write_time {};
  struct timespec access_time {};
};

// The record file's bytes.
std::string format_cloud_only_records(std::span<const CloudOnlyRecord> records);

// The records, in the order written; none when the bytes are not such a record file.
std::optional<std::vector<CloudOnlyRecord>> parse_cloud_only_records(std::string_view data);

}  // namespace velto::cloudfiles
