/*
 * Removes the names of snapshot copies that this process still holds open, then lets
 * sync::remove_stale_snapshots deal with the folder. The folder is indexed by device and inode,
 * and each descriptor under /proc/self/fd is looked up in that index, so an open copy is found
 * without knowing which code opened it.
 */
#include "app/upload_copies.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <utility>

#include "drive-core/base/unique_fd.h"

namespace velto::app {
namespace {

namespace fs = std::filesystem;

using FileId = std::pair<dev_t, ino_t>;

// The copies in the folder, by the file each name is.
std::map<FileId, std::string> copies_in(int folder) {
  std::map<FileId, std::string> copies;
  // closedir closes the descriptor it was given, so it gets a duplicate; the caller still needs
  // its own for unlinkat.
  const int listed = ::dup(folder);
  if (listed < 0) return copies;
  DIR* entries = ::fdopendir(listed);
  if (entries == nullptr) {
    ::close(listed);
    return copies;
  }
  while (const dirent* entry = ::readdir(entries)) {
    const std::string name = entry->d_name;
    struct stat seen {};
    if (!name.starts_with(sync::kSnapshotPrefix)) continue;
    // A symbolic link is examined as itself, so it fails the regular-file test below.
    if (::fstatat(folder, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(seen.st_mode)) copies.emplace(FileId{seen.st_dev, seen.st_ino}, name);
  }
  ::closedir(entries);
  return copies;
}

}  // namespace

void remove_upload_copies(const sync::UploadSettings& settings) {
  const Result<fs::path> folder = sync::snapshot_folder_path(settings);
  UniqueFd folder_fd;
  if (folder)
    folder_fd.reset(::open(folder->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat seen {};
  // The folder of copies is this user's; anything else is not looked into. Without a home
  // folder there is no folder of copies either.
  if (folder_fd && ::fstat(folder_fd.get(), &seen) == 0 && seen.st_uid == ::geteuid()) {
    const std::map<FileId, std::string> copies = copies_in(folder_fd.get());
    std::error_code error;
    for (fs::directory_iterator it("/proc/self/fd", error), end;
         !copies.empty() && !error && it != end; it.increment(error)) {
      struct stat open_file {};
      // stat follows the link to the open file itself; a descriptor closed since the listing is
      // skipped.
      if (::stat(it->path().c_str(), &open_file) != 0) continue;
      auto copy = copies.find(FileId{open_file.st_dev, open_file.st_ino});
      // Only the name goes: the open descriptors can still read the content.
      if (copy != copies.end()) ::unlinkat(folder_fd.get(), copy->second.c_str(), 0);
    }
  }
  sync::remove_stale_snapshots(settings);
}

}  // namespace velto::app
