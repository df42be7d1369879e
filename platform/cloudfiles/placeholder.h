// Placeholder operations on paths of a connected sync root.
//
// A placeholder is an entry of the sync root that carries an identity (the provider's bytes, at
// most 4,096), an in-sync state, a pin state and, for a file, whether its content is on this
// computer (hydrated) or only its logical size (dehydrated). Plain entries have none of these.
//
// The operations work on the backing store of a sync root that this process has connected
// (connection.h), and tell the mount about every change they make. Paths are full paths below
// the root as programs see them; a path that leaves the store (through "..", or a symbolic link
// pointing outside) is refused. Errors carry the complete text of the operation, "{operation}
// de {path} : {cause}" with the system's error text as cause:
//   "Ouverture de {} : {}"            any path that cannot be opened
//   "Création du fantôme {} : {}"     create_placeholder (the entry's name)
//   "Conversion de {} : {}"           convert_to_placeholder, revert_placeholder
//   "Mise à jour de {} : {}"          update_placeholder, mark_in_sync
//   "Épinglage de {} : {}"            set_pin_state
//   "Libération de {} : {}"           dehydrate_placeholder
//   "Téléchargement de {} : {}"       hydrate_placeholder
//   "Suppression de {} : {}"          remove_unless_edited
//
// All are synchronous and may be called from any thread except the provider's callbacks for
// the same entry; they take no lock of the caller's.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "drive-core/base/bytes.h"
#include "drive-core/base/error.h"

namespace velto::cloudfiles {

inline constexpr std::size_t kMaxIdentitySize = 4096;

// Pin states, with the numbers the provider's rules use.
enum class PinState : std::uint8_t {
  Unspecified = 0,
  Pinned = 1,
  Unpinned = 2,
  Excluded = 3,
  Inherit = 4,
};

struct PlaceholderInfo {
  Bytes identity;
  bool in_sync = false;
  PinState pin_state = PinState::Unspecified;
  bool hydrated = true;  // false: a file whose content is not (entirely) on this computer

  friend bool operator==(const PlaceholderInfo&, const PlaceholderInfo&) = default;
};

// Times are Unix seconds. A time too large for the platform's range (the 100-ns count since
// 1601 would pass 2^63 - 1) leaves the entry's time as it is.
using UnixSeconds = std::uint64_t;

// None for a plain entry (also a symbolic link); fails only when the path cannot be opened.
[[nodiscard]] Result<std::optional<PlaceholderInfo>> placeholder_info(
    const std::filesystem::path& path);

// What `create_placeholder` does with an entry that already has the new placeholder's name.
enum class ExistingEntry {
  Replace,  // the entry goes (a non-empty folder cannot)
  Refuse,   // the creation fails with EEXIST and the entry stays, even one made a moment before
};

// Creates the placeholder `name` in the folder `parent`: dehydrated (a file of logical size
// `size`) or a folder (fully populated: the layer never asks for its content), in sync, with
// last-write and access times `time`. An entry of that name is replaced or kept as `existing`
// says. Refused: a name that is empty, ".", "..", or holds '/' or NUL; a name the layer keeps
// for its own temporaries (".velto-copie-" and 16 lowercase hexadecimal digits, "nom réservé");
// an identity over kMaxIdentitySize bytes.
[[nodiscard]] Result<void> create_placeholder(const std::filesystem::path& parent,
                                              std::string_view name, ByteView identity,
                                              bool is_folder, std::uint64_t size, UnixSeconds time,
                                              ExistingEntry existing = ExistingEntry::Replace);

// What a provider sent of a file: its size and its last-write time, to the nanosecond. Given to
// `convert_to_placeholder` and `mark_in_sync`, it is compared with the file under the entry's
// content lock, which every change through the mount holds: a file that differs has changed
// since it was read, and is left not in sync (its identity is set all the same).
struct ExpectedContent {
  std::uint64_t size = 0;
  std::chrono::system_clock::time_point last_write{};

  friend bool operator==(const ExpectedContent&, const ExpectedContent&) = default;
};

// Makes a plain file or folder a placeholder carrying `identity`, hydrated, its content
// untouched; in sync, unless the file differs from `expected` (folders have nothing to
// compare). Refused on an entry that already is a placeholder.
[[nodiscard]] Result<void> convert_to_placeholder(
    const std::filesystem::path& path, ByteView identity,
    const std::optional<ExpectedContent>& expected = std::nullopt);

// The payload of a refusal that keeps content existing only on this computer: a hydrated file
// that is not in sync (its edits were never sent), or one that a program holds open for
// writing (its next write would land in whatever content the file has by then). The caller
// may keep the file aside (revert_placeholder, then a rename) and try again.
struct HoldsLocalContent {
  std::string text;  // the whole refusal, "{operation} de {path} : {why}"
  [[nodiscard]] std::string display() const { return text; }
};

// Gives a placeholder a new identity, logical size and last-write time, marks it in sync and
// frees its content (a waiting fetch of the old content fails). Refused on a plain entry and,
// with `HoldsLocalContent`, on a file with local edits (hydrated, not in sync) or held open for
// writing: checked under the entry's content lock, so no write through the mount slips in
// between.
[[nodiscard]] Result<void> update_placeholder(const std::filesystem::path& path, ByteView identity,
                                              std::uint64_t size, UnixSeconds time);

// Makes a placeholder a plain entry again: its identity, in-sync and pin states go; its content,
// times and open descriptors stay. A plain entry is left as it is. Refused on a dehydrated file,
// whose content is not on this computer.
[[nodiscard]] Result<void> revert_placeholder(const std::filesystem::path& path);

// Removes the placeholder file `path` unless its content exists only here (`HoldsLocalContent`'s
// cases: hydrated and not in sync, or open for writing): checked and removed under the entry's
// content lock, so no write through the mount slips in between. The provider is not asked: the
// removal is its own. True when the file went, false when it was kept (nothing changed).
// Refused on a plain entry and on anything but a file.
[[nodiscard]] Result<bool> remove_unless_edited(const std::filesystem::path& path);

// Replaces a placeholder's identity and marks it in sync, unless the file differs from
// `expected`: then it is left not in sync. Content and size untouched. Refused on a plain
// entry.
[[nodiscard]] Result<void> mark_in_sync(
    const std::filesystem::path& path, ByteView identity,
    const std::optional<ExpectedContent>& expected = std::nullopt);

// Sets the pin state of a file or folder (placeholder or plain). Never fetches nor frees
// content, and is not reported to the connection's state watcher (only users' writes are).
[[nodiscard]] Result<void> set_pin_state(const std::filesystem::path& path, PinState pin);

// Frees a placeholder file's content; its in-sync state is left as it is. A folder placeholder
// has nothing to free; a dehydrated file gives back whatever blocks it still holds (left by an
// interrupted fetch). Refused on a plain entry and, with `HoldsLocalContent`, on a hydrated
// file that is not in sync (its local edits would be lost).
[[nodiscard]] Result<void> dehydrate_placeholder(const std::filesystem::path& path);

// Fetches the whole content of a dehydrated placeholder through the connection's fetch_data
// callback and returns once it is there. Returns at once for hydrated files, folders and plain
// entries. Concurrent hydrations of one file (and programs reading it) share one fetch. Fails
// when the provider refuses, makes no progress for the no-progress time-out, or `stop` is
// requested (the fetch itself goes on for the others).
[[nodiscard]] Result<void> hydrate_placeholder(const std::filesystem::path& path,
                                               std::stop_token stop = {});

// What the provider reads of an entry: of the entry itself, so a symbolic link is described as
// a link (its size is the length of its target), never followed.
struct EntryAttributes {
  bool is_folder = false;
  bool is_symlink = false;  // the path itself is a symbolic link
  bool dehydrated = false;  // a placeholder file whose content is not entirely here
  std::uint64_t size = 0;   // logical size
  std::chrono::system_clock::time_point last_write;
};
[[nodiscard]] Result<EntryAttributes> entry_attributes(const std::filesystem::path& path);

}  // namespace velto::cloudfiles
