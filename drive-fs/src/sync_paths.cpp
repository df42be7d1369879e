/*
 * Converts between paths below a sync root and their backslash-separated relative form, and turns
 * clock times into whole Unix seconds. absolute_path builds a real path from the names that
 * detail::relative_names splits and checks, and relative_path goes the other way, giving no result
 * for names the relative form cannot carry.
 */
#include "drive-fs/sync_paths.h"

#include <fmt/format.h>

#include "drive-core/base/utf8.h"
#include "path_names.h"

namespace velto::sync {
namespace fs = std::filesystem;

bool same_path(const fs::path& a, const fs::path& b) { return a.native() == b.native(); }

std::uint64_t unix_seconds(std::chrono::system_clock::time_point time) {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
  // Times before 1970 become 0, because the cast to unsigned would turn them into huge values.
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

std::uint64_t unix_seconds(const cloudfiles::EntryAttributes& metadata) {
  return unix_seconds(metadata.last_write);
}

std::uint64_t now_unix_seconds() { return unix_seconds(std::chrono::system_clock::now()); }

namespace detail {

Result<std::vector<std::string_view>> relative_names(std::string_view relative_path) {
  std::vector<std::string_view> names;
  if (relative_path.empty()) return names;
  std::size_t start = 0;
  // The bound is inclusive so that a trailing separator is noticed: for "a\" the second round
  // starts at 2, the size, and finds an empty name, which is refused.
  while (start <= relative_path.size()) {
    const std::size_t end = std::min(relative_path.find('\\', start), relative_path.size());
    const std::string_view name = relative_path.substr(start, end - start);
    if (name.empty() || name == "." || name == ".." ||
        name.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
      return fail(fmt::format("Chemin invalide sous la racine : {}", relative_path));
    }
    names.push_back(name);
    start = end + 1;
  }
  return names;
}

}  // namespace detail

Result<fs::path> absolute_path(const fs::path& root, std::string_view relative_path) {
  const auto names = VELTO_TRY(detail::relative_names(relative_path));
  fs::path path = root;
  for (std::string_view name : names) path /= name;
  return path;
}

std::optional<std::string> relative_path(const fs::path& root, const fs::path& path) {
  auto at = path.begin();
  for (const auto& part : root) {
    // A trailing separator of the root names no component.
    if (part.empty()) continue;
    // Comparing whole components keeps /data/sync2 from passing as a child of /data/sync. A path
    // outside gives nullopt, while the root itself gives an empty string.
    if (at == path.end() || *at != part) return std::nullopt;
    ++at;
  }
  std::string relative;
  for (; at != path.end(); ++at) {
    const std::string& name = at->native();
    if (name.empty() || name == ".") continue;
    if (name == ".." || name.find_first_of(std::string_view("\\/\0", 3)) != std::string::npos ||
        utf8::first_error(name)) {
      return std::nullopt;
    }
    if (!relative.empty()) relative += '\\';
    relative += name;
  }
  return relative;
}

}  // namespace velto::sync
