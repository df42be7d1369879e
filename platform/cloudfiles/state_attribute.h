// The layer's attribute on an entry of a sync root, user.cfs, as it lies on disk. The folder
// holds its own files whether the layer runs or not, so any program may have written it: it is
// read as outside input.
//
// Format 2, what the layer writes:
//   4 bytes   2, flags (placeholder 1, in sync 2, hydrated 4, fetching 8), pin, 0
//   16 bytes  the record of a regular file as the layer last left it: a short keyed hash of its
//             size and last-write time (8 bytes), then the clock read just before the layer's
//             last write of the attribute (nanoseconds since 1970, 8 bytes little-endian);
//             zeros for a folder
//   then      nothing (no identity), or 'i' and the identity bytes, or 'r' and the
//             32-lower-case-hex-digit name of a side file holding them (identities the file
//             system cannot keep in an attribute)
// Format 1, still read: the 4-byte head with format 1, then the identity part; no record.
// Anything else, a shorter value included, is no state at all: a plain entry.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "drive-core/base/bytes.h"
#include "platform/cloudfiles/placeholder.h"

namespace velto::cloudfiles {

struct StateAttribute {
  struct Record {
    std::array<std::uint8_t, 8> content{};
    std::uint64_t written_at_ns = 0;

    friend bool operator==(const Record&, const Record&) = default;
  };

  std::uint8_t format = 2;
  bool placeholder = false;
  bool in_sync = false;
  bool hydrated = true;                  // always for an entry that is no placeholder
  bool fetching = false;                 // only for a dehydrated placeholder
  PinState pin = PinState::Unspecified;  // an unknown pin reads as unspecified
  std::optional<Record> record;          // format 2
  Bytes identity;                        // held in the attribute itself
  std::optional<std::string> side_file;  // or the name of the side file that holds it

  friend bool operator==(const StateAttribute&, const StateAttribute&) = default;
};

// The state `raw` holds; none when it is no state of the layer's (a plain entry). An identity
// part that is neither form reads as no identity.
std::optional<StateAttribute> parse_state_attribute(ByteView raw);

}  // namespace velto::cloudfiles
