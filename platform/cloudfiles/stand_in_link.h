// A cloud-only file as it lies in the folder: a symbolic link whose target runs through a
// regular file of the layer's data folder, `{data}/roots/{key}/stand-in`, so that opening it
// fails (ENOTDIR) for every user, root included, and with O_CREAT too: while nothing is mounted
// a program never reads an empty or zero-filled file as the file's content. `ls -l` shows a
// dangling link; a folder's rename carries it.
//
// A link has no user attributes and its own mode, so everything the layer keeps of a cloud-only
// file is in the target, below the stand-in's path:
//   "v1.{s|n}.{pin}.{size}.{mode}.{write}"   in sync or not, pin (0 to 4), logical size,
//                                            permission bits (octal, 7777 at most), last-write
//                                            time (nanoseconds since 1970, may be negative);
//                                            numbers in decimal without leading zeros
//   then nothing (no identity),
//   or "r" and the 32-lower-case-hex-digit name of the identity store's side file,
//   or the identity in base64url without padding, in components of "i" and 240 characters
//      (the last one 1 to 240)
// Every component stays within 255 bytes, a whole target within kLongestStandInTarget. The
// target lies on disk where any program may change it: it is read as outside input, and a
// target of any other form is a user's own link.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "drive-core/base/bytes.h"
#include "platform/cloudfiles/placeholder.h"

namespace velto::cloudfiles {

// The longest target a link may hold on the file systems the layer runs on (one 4 KiB block,
// without its terminating zero).
inline constexpr std::size_t kLongestStandInTarget = 4095;

struct StandInRecord {
  bool in_sync = true;
  PinState pin = PinState::Unspecified;
  std::uint64_t size = 0;     // at most INT64_MAX (a file's size)
  std::uint32_t mode = 0644;  // permission bits
  std::int64_t write_time_ns = 0;
  Bytes identity;                        // held in the target itself
  std::optional<std::string> side_file;  // or the name of the side file that holds it

  friend bool operator==(const StandInRecord&, const StandInRecord&) = default;
};

// The target of the link standing for `record`, below `stand_in` (an absolute path without
// a trailing "/"); none when it would be longer than kLongestStandInTarget (an identity too
// large: it goes to a side file) or when `record` holds values out of range.
std::optional<std::string> format_stand_in_target(std::string_view stand_in,
                                                  const StandInRecord& record);

// The record a link's target holds; none when it is no target of this form below `stand_in`.
// What it accepts, format_stand_in_target writes back to the same text.
std::optional<StandInRecord> parse_stand_in_target(std::string_view target,
                                                   std::string_view stand_in);

}  // namespace velto::cloudfiles
