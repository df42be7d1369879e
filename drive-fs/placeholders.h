// The engine's placeholder operations, over the cloud-files layer (platform/cloudfiles/
// placeholder.h), with remote item ids as placeholder identities: every placeholder the
// engine makes or changes carries its item's id, as UTF-8 text, as its identity.
//
// Paths are absolute paths below a connected sync root. Errors are the layer's texts, each
// naming the operation and the path ("Ouverture de {} : {}", "Création du fantôme {} : {}",
// "Conversion de {} : {}", "Mise à jour de {} : {}", "Épinglage de {} : {}",
// "Libération de {} : {}", "Téléchargement de {} : {}"); nothing is retried here. A name or
// path holding NUL gets the layer's refusal.
//
// Synchronous; they take no lock of the program and touch neither the state database nor the
// network. Any thread except the layer's callbacks for the same entry.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "drive-core/base/bytes.h"
#include "drive-core/base/error.h"
#include "drive-sync/local_change.h"
#include "platform/cloudfiles/placeholder.h"

namespace velto::sync {

// The item id an identity carries: the first run of 36 bytes, from the earliest start, that is
// a canonical UUID text (hexadecimal digits of either case, '-' at positions 8, 13, 18 and 23).
// None when there is no such run.
std::optional<std::string> identity_item_id(ByteView identity);

struct PlaceholderInfo {
  std::optional<std::string> item_id;  // `identity_item_id` of the identity
  bool in_sync = false;
  cloudfiles::PinState pin_state = cloudfiles::PinState::Unspecified;
  bool hydrated = true;  // false: a file whose content is not (entirely) on this computer

  friend bool operator==(const PlaceholderInfo&, const PlaceholderInfo&) = default;
};

// None for an entry that is not a placeholder; fails only when the path cannot be opened.
[[nodiscard]] Result<std::optional<PlaceholderInfo>> placeholder_info(
    const std::filesystem::path& path);

// Creates `name` in `parent`: a dehydrated file of `size` bytes, or a folder (never asked for
// its content), in sync, carrying `item_id`, with the time `time` (Unix seconds). By default an
// entry of that name is never superseded: a taken name fails ("Création du fantôme {} : File
// exists"), also when the entry appeared a moment before, and the entry stays.
[[nodiscard]] Result<void> create_placeholder(
    const std::filesystem::path& parent, std::string_view name, std::string_view item_id,
    state::ItemKind kind, std::uint64_t size, std::uint64_t time,
    cloudfiles::ExistingEntry existing = cloudfiles::ExistingEntry::Refuse);

// Makes a plain file or folder an in-sync placeholder carrying `item_id`; its content stays. With
// `expected` (what an upload read and sent), a file that differs from it is left not in sync.
[[nodiscard]] Result<void> convert_to_placeholder(
    const std::filesystem::path& path, std::string_view item_id,
    const std::optional<cloudfiles::ExpectedContent>& expected = std::nullopt);

// Gives a placeholder the identity `item_id`, the size and last-write time, marks it in sync
// and frees its local content. A plain entry is refused ("Mise à jour de {} : {}").
[[nodiscard]] Result<void> update_placeholder(const std::filesystem::path& path,
                                              std::string_view item_id, std::uint64_t size,
                                              std::uint64_t time);

// Gives a placeholder the identity `item_id` and marks it in sync; content and size untouched.
// With `expected`, a file that differs from it is left not in sync.
[[nodiscard]] Result<void> mark_in_sync(
    const std::filesystem::path& path, std::string_view item_id,
    const std::optional<cloudfiles::ExpectedContent>& expected = std::nullopt);

// Sets the pin state (the engine sets `Pinned` or `Unpinned`).
[[nodiscard]] Result<void> set_pin_state(const std::filesystem::path& path,
                                         cloudfiles::PinState pin);

// Makes a placeholder a plain entry again (identity, in-sync and pin states dropped), content
// and open descriptors untouched. Refused on a dehydrated file.
[[nodiscard]] Result<void> revert_placeholder(const std::filesystem::path& path);

// Removes the placeholder file unless its content exists only here (hydrated and not in sync,
// or open for writing by a program), atomically with that check. True when it went.
[[nodiscard]] Result<bool> remove_unless_edited(const std::filesystem::path& path);

// True when `error` is a refusal that kept content existing only on this computer
// (`update_placeholder`, `dehydrate_placeholder`).
bool keeps_local_content(const Error& error);

// Frees a placeholder file's local content; its in-sync state is left as it is.
[[nodiscard]] Result<void> dehydrate_placeholder(const std::filesystem::path& path);

// Fetches the whole content through the provider's fetch-data callback and returns once it is
// here, or when the fetch fails or `stop` is requested.
[[nodiscard]] Result<void> hydrate_placeholder(const std::filesystem::path& path,
                                               std::stop_token stop = {});

}  // namespace velto::sync
