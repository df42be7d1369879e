// The FUSE low-level operations of a mount: a pass-through to the backing store that keeps
// placeholders' states, asks the provider before removals and renames of placeholders, fetches
// dehydrated content before it is read or written, and shows users' attributes
// (user.cloudfiles.pin, user.cloudfiles.state). The session's user data is the Mount.
#pragma once

#include <fuse_lowlevel.h>

#include <optional>
#include <string>
#include <string_view>

#include "entry_state.h"

namespace velto::cloudfiles::detail {

const fuse_lowlevel_ops& fuse_operations();

// The users' attributes on the mount.
inline constexpr std::string_view kPinAttribute = "user.cloudfiles.pin";
inline constexpr std::string_view kStateTextAttribute = "user.cloudfiles.state";

// "unspecified", "pinned", "unpinned", "excluded", "inherit".
std::string_view pin_text(PinState pin);
std::optional<PinState> parse_pin_text(std::string_view text);
// "hydrated in-sync", "dehydrated not-in-sync", ...
std::string state_text(const EntryState& state, bool is_file);

}  // namespace velto::cloudfiles::detail
