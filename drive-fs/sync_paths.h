// Paths below the sync root, and the times the engine keeps.
//
// A relative path is the text the state database and the window use: the UTF-8 names from the
// root's child down to the item, joined with "\"; the root itself is the empty text. An
// absolute path is a path of this computer below the root (the provider's `root()`).
//
// Pure functions (`now_unix_seconds` reads the clock); no lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "drive-core/base/error.h"
#include "platform/cloudfiles/placeholder.h"

namespace velto::sync {

// The two paths compared byte for byte, as this system's names are: a name in another letter
// case is another name. Separators, prefixes and trailing separators are not normalised.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// The system clock in whole seconds since 1970-01-01 UTC; 0 for a clock set before 1970.
std::uint64_t now_unix_seconds();

// A time in whole seconds since 1970-01-01 UTC, truncated; 0 for a time before 1970.
std::uint64_t unix_seconds(std::chrono::system_clock::time_point time);
// The last-write time of an entry, as the state database keeps a file's synced time.
std::uint64_t unix_seconds(const cloudfiles::EntryAttributes& metadata);

// `root` joined with the names of `relative_path`. Every name must be one plain component: an
// empty name (two "\" in a row, a leading or trailing "\"), ".", "..", or a name holding "/" or
// NUL fails with "Chemin invalide sous la racine : {relative_path}", so that no text, however
// it came, names anything outside the root.
[[nodiscard]] Result<std::filesystem::path> absolute_path(const std::filesystem::path& root,
                                                          std::string_view relative_path);

// `path` with `root` taken off its front, comparing component by component and exactly (a
// folder name in another letter case does not lie under the root). The root itself gives the
// empty text. None when `path` does not lie under the root, and when a name below the root
// cannot be written in the relative form: "..", a name holding "\" (which would read as two
// names), "/" (the root folder itself, below an empty root) or NUL, or a name that is not valid
// UTF-8. "." components and a trailing "/" are passed over. Every relative form it gives,
// absolute_path takes back.
std::optional<std::string> relative_path(const std::filesystem::path& root,
                                         const std::filesystem::path& path);

}  // namespace velto::sync
