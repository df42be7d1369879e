#include "store_place.h"

#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>

namespace velto::cloudfiles::detail {
namespace {

// Path lengths one system call takes (PATH_MAX counts the terminating NUL).
constexpr std::size_t kLongestPath = PATH_MAX - 1;

// The longest leading part of `path` made of whole components that one call takes: up to the
// last '/' that keeps it short enough (a single component is never longer than NAME_MAX).
std::size_t leading_part(std::string_view path) {
  if (path.size() <= kLongestPath) return path.size();
  const std::size_t slash = path.rfind('/', kLongestPath);
  return slash == std::string_view::npos || slash == 0 ? kLongestPath : slash;
}

long open_how_at(int folder, const std::string& path, int flags, bool follow) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  return ::syscall(SYS_openat2, folder, path.c_str(), &how, sizeof how);
}

}  // namespace

int StorePlace::resolve(int store_fd, std::string_view rel, StorePlace* place) {
  place->owned_.reset();
  place->folder_ = -1;
  if (rel.empty()) {
    place->folder_ = store_fd;
    place->name_ = ".";
    return 0;
  }
  if (rel.size() <= kLongestPath) {
    place->folder_ = store_fd;
    place->name_ = rel;
    return 0;
  }
  // Too long for one call: open the folders on the way, as many at a time as one call takes.
  const std::size_t last = rel.rfind('/');
  std::string_view folders = rel.substr(0, last);
  place->name_ = rel.substr(last + 1);
  int at = store_fd;
  while (!folders.empty()) {
    const std::size_t part = leading_part(folders);
    const std::string step(folders.substr(0, part));
    UniqueFd next(::openat(at, step.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!next) return errno;
    place->owned_ = std::move(next);
    at = place->owned_.get();
    folders.remove_prefix(std::min(folders.size(), part + 1));
  }
  place->folder_ = at;
  return 0;
}

int StorePlace::stat(struct stat* st) const {
  return ::fstatat(folder_, name_.c_str(), st, AT_SYMLINK_NOFOLLOW);
}

UniqueFd StorePlace::open(int flags, mode_t mode) const {
  return UniqueFd(::openat(folder_, name_.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
}

UniqueFd open_beneath(int top, std::string_view rel, int flags, bool follow_last) {
  if (rel.empty()) return UniqueFd(::openat(top, ".", flags | O_CLOEXEC));
  UniqueFd walked;
  int at = top;
  while (rel.size() > kLongestPath) {
    const std::size_t part = leading_part(rel);
    UniqueFd next(static_cast<int>(
        open_how_at(at, std::string(rel.substr(0, part)), O_PATH | O_DIRECTORY, true)));
    if (!next) return next;
    walked = std::move(next);
    at = walked.get();
    rel.remove_prefix(std::min(rel.size(), part + 1));
  }
  return UniqueFd(static_cast<int>(open_how_at(at, std::string(rel), flags, follow_last)));
}

}  // namespace velto::cloudfiles::detail
