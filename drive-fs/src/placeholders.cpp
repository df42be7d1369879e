/*
 * Translates between item ids, which the engine holds as text, and the byte identities that
 * placeholders carry. Writing stores the id's bytes unchanged; reading searches the identity for
 * the first run shaped like a UUID. The delete and rename callbacks find their item through that
 * same search, and let a request whose identity has no such run go ahead.
 */
#include "drive-fs/placeholders.h"

namespace velto::sync {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kUuidLength = 36;

bool is_hex_digit(std::uint8_t c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Needs at least kUuidLength bytes, which its caller ensures. Only the 8-4-4-4-12 shape is
// checked, with either letter case.
bool is_uuid_text(ByteView bytes) {
  for (std::size_t i = 0; i < kUuidLength; ++i) {
    const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash_place ? bytes[i] != '-' : !is_hex_digit(bytes[i])) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> identity_item_id(ByteView identity) {
  // Tries each start in turn, so text around the id does no harm: with one "x" before a UUID (37
  // bytes), start 0 fails and start 1 matches. An identity under 36 bytes never enters the loop.
  for (std::size_t start = 0; start + kUuidLength <= identity.size(); ++start) {
    const ByteView run = identity.subspan(start, kUuidLength);
    if (is_uuid_text(run)) return std::string(as_text(run));
  }
  return std::nullopt;
}

Result<std::optional<PlaceholderInfo>> placeholder_info(const fs::path& path) {
  const auto info = VELTO_TRY(cloudfiles::placeholder_info(path));
  // Three results to tell apart: an error, no placeholder information (empty), or information
  // whose `item_id` may itself be empty because the identity holds no UUID.
  if (!info) return std::nullopt;
  return PlaceholderInfo{.item_id = identity_item_id(info->identity),
                         .in_sync = info->in_sync,
                         .pin_state = info->pin_state,
                         .hydrated = info->hydrated};
}

// The shape of `item_id` is not checked: an id that is not a UUID would be written, yet
// identity_item_id would not find it again.
Result<void> create_placeholder(const fs::path& parent, std::string_view name,
                                std::string_view item_id, state::ItemKind kind, std::uint64_t size,
                                std::uint64_t time, cloudfiles::ExistingEntry existing) {
  const bool is_folder = kind == state::ItemKind::Folder;
  // A folder is given size 0 whatever the caller passed.
  return cloudfiles::create_placeholder(parent, name, as_bytes(item_id), is_folder,
                                        is_folder ? 0 : size, time, existing);
}

Result<void> convert_to_placeholder(const fs::path& path, std::string_view item_id,
                                    const std::optional<cloudfiles::ExpectedContent>& expected) {
  return cloudfiles::convert_to_placeholder(path, as_bytes(item_id), expected);
}

// Unlike create_placeholder, this has no kind to go by, so `size` is passed on as given, even for
// a folder.
Result<void> update_placeholder(const fs::path& path, std::string_view item_id, std::uint64_t size,
                                std::uint64_t time) {
  return cloudfiles::update_placeholder(path, as_bytes(item_id), size, time);
}

Result<void> mark_in_sync(const fs::path& path, std::string_view item_id,
                          const std::optional<cloudfiles::ExpectedContent>& expected) {
  return cloudfiles::mark_in_sync(path, as_bytes(item_id), expected);
}

Result<void> set_pin_state(const fs::path& path, cloudfiles::PinState pin) {
  return cloudfiles::set_pin_state(path, pin);
}

Result<void> revert_placeholder(const fs::path& path) {
  return cloudfiles::revert_placeholder(path);
}

Result<bool> remove_unless_edited(const fs::path& path) {
  return cloudfiles::remove_unless_edited(path);
}

// Tells a failure caused by content held locally from the others by the detail attached to the
// error, not by its message.
bool keeps_local_content(const Error& error) {
  return error.find<cloudfiles::HoldsLocalContent>() != nullptr;
}

Result<void> dehydrate_placeholder(const fs::path& path) {
  return cloudfiles::dehydrate_placeholder(path);
}

Result<void> hydrate_placeholder(const fs::path& path, std::stop_token stop) {
  return cloudfiles::hydrate_placeholder(path, std::move(stop));
}

}  // namespace velto::sync
