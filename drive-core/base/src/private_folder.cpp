/*
 * Chooses this user's cache or runtime folder from the environment and prepares private folders
 * below a base. A usable runtime folder wins, otherwise the cache folder serves for both.
 * private_folder creates what is missing from the top down, then checks and restricts the last
 * folder through an open descriptor.
 */
#include "drive-core/base/private_folder.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <vector>

#include "drive-core/base/unique_fd.h"

namespace velto {
namespace fs = std::filesystem;
namespace {

std::string errno_text(int code) {
  char buffer[256];
  // The returned text may lie in the local buffer, so it is copied into the string before the
  // buffer goes away.
  return ::strerror_r(code, buffer, sizeof buffer);
}

std::optional<fs::path> absolute_variable(const char* name) {
  const char* value = ::getenv(name);
  // An unset, empty or relative value counts as not given.
  if (value == nullptr || *value != '/') return std::nullopt;
  return fs::path(value);
}

std::optional<fs::path> home_folder() {
  if (auto home = absolute_variable("HOME")) return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // ERANGE means the buffer was too small, so it doubles up to 1 MiB: from 16384 that is at most
  // six times.
  while (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  // pw_dir points into the local buffer; building the path copies it.
  if (found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') return std::nullopt;
  return fs::path(found->pw_dir);
}

// A folder of this user's that no one else may write into: another user can neither place
// nor replace a name in it.
bool owned_and_closed(const fs::path& folder) {
  struct stat info {};
  // Reading by others is accepted: mode 0755 passes, 0775 does not.
  return ::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
         info.st_uid == ::geteuid() && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

Result<fs::path> user_cache_folder() {
  if (auto cache = absolute_variable("XDG_CACHE_HOME")) return *cache;
  if (auto home = home_folder()) return *home / ".cache";
  return fail("dossier personnel introuvable");
}

Result<fs::path> user_runtime_folder() {
  if (auto runtime = absolute_variable("XDG_RUNTIME_DIR"); runtime && owned_and_closed(*runtime)) {
    return *runtime;
  }
  return user_cache_folder();
}

Result<fs::path> private_folder(const fs::path& base, const fs::path& relative) {
  const fs::path folder = (base / relative).lexically_normal();
  // The missing folders, the deepest first.
  std::vector<fs::path> missing;
  // Climbs until something exists or the root is reached. lstat makes a dangling link count as
  // existing, so it is not taken for a missing folder.
  for (fs::path at = folder; at.has_relative_path(); at = at.parent_path()) {
    struct stat info {};
    if (::lstat(at.c_str(), &info) == 0) break;
    if (errno != ENOENT) {
      return fail(
          fmt::format("création du dossier {} impossible : {}", at.native(), errno_text(errno)));
    }
    missing.push_back(at);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST is accepted because another process may have made the folder since the climb; for the
    // last folder, the checks below still decide.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
      return fail(
          fmt::format("création du dossier {} impossible : {}", it->native(), errno_text(errno)));
    }
  }
  const auto refuse = [&](std::string_view why) {
    return fail(fmt::format("dossier {} refusé : {}", folder.native(), why));
  };
  struct stat seen {};
  // Looking before opening lets a link be named as such in the error.
  if (::lstat(folder.c_str(), &seen) != 0) return refuse(errno_text(errno));
  if (S_ISLNK(seen.st_mode)) return refuse("c'est un lien symbolique");
  // Opened without following a link planted since, then checked through the descriptor: what
  // is checked is what is restricted.
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP) return refuse("c'est un lien symbolique");
    if (errno == ENOTDIR) return refuse("ce n'est pas un dossier");
    return refuse(errno_text(errno));
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return refuse(errno_text(errno));
  if (info.st_uid != ::geteuid()) return refuse("il appartient à un autre utilisateur");
  // Any difference leads to a chmod, including special bits and modes narrower than 0700, such as
  // those left by a strict umask.
  if ((info.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) {
    return refuse(errno_text(errno));
  }
  return folder;
}

}  // namespace velto
