#include "tree_transfer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "entry_state.h"
#include "system_error.h"

namespace velto::cloudfiles::detail {
namespace fs = std::filesystem;

namespace {

bool exists_no_follow(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool is_real_folder(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<void> move_one(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EXDEV)
    return fail(system_error(fmt::format("Déplacement de {}", from.native()), errno));
  std::error_code ec;
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (!ec) fs::remove_all(from, ec);
  if (ec) return fail(system_error(fmt::format("Déplacement de {}", from.native()), ec.value()));
  return {};
}

}  // namespace

std::string free_name(const fs::path& folder, const std::string& name) {
  auto dot = name.rfind('.');
  std::string stem = name, extension;
  if (dot != std::string::npos && dot != 0) {
    stem = name.substr(0, dot);
    extension = name.substr(dot);
  }
  for (unsigned n = 2;; ++n) {
    std::string candidate = fmt::format("{} ({}){}", stem, n, extension);
    if (!exists_no_follow(folder / candidate)) return candidate;
  }
}

Result<void> move_entries(const fs::path& from, const fs::path& into) {
  std::error_code ec;
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(it->path());
  }
  if (ec == std::errc::no_such_file_or_directory) return {};  // nothing there, nothing to move
  if (ec) return fail(system_error(fmt::format("Déplacement de {}", from.native()), ec.value()));
  for (const auto& entry : entries) {
    const std::string name = entry.filename().native();
    fs::path target = into / name;
    if (!exists_no_follow(target)) {
      VELTO_TRY(move_one(entry, target));
    } else if (is_real_folder(entry) && is_real_folder(target)) {
      VELTO_TRY(move_entries(entry, target));
      ::rmdir(entry.c_str());
    } else {
      VELTO_TRY(move_one(entry, into / free_name(into, name)));
    }
  }
  return {};
}

void make_plain(const fs::path& folder, bool drop_dehydrated) {
  std::error_code ec;
  std::vector<fs::path> dropped;
  for (fs::recursive_directory_iterator
           it(folder, fs::directory_options::skip_permission_denied, ec),
       end;
       !ec && it != end; it.increment(ec)) {
    auto status = it->symlink_status(ec);
    if (ec) break;
    if (!fs::is_regular_file(status) && !fs::is_directory(status)) continue;
    auto entry = EntryRef::path(it->path().native());
    EntryState state = read_state(entry);
    if (drop_dehydrated && fs::is_regular_file(status) && state.placeholder && !state.hydrated) {
      dropped.push_back(it->path());
      continue;
    }
    strip_state(entry);
  }
  for (const auto& path : dropped) ::unlink(path.c_str());
}

}  // namespace velto::cloudfiles::detail
