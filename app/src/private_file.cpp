/*
 * Reads whole files and replaces them atomically. A write fills a temporary file beside the
 * target, syncs and closes it, renames it over the target and then syncs the folder, so that a
 * reader finds either the old content or the new. The steps before the rename can fail the write;
 * the folder's sync is reported apart.
 */
#include "private_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "drive-core/base/unique_fd.h"
#include "system_error.h"

namespace velto::app {
namespace fs = std::filesystem;

namespace {

// Closes `fd` now, reporting the failure (a write the system deferred may fail here).
Result<void> close_checked(UniqueFd& fd) {
  // Released first so that the guard does not close the same number again, even when close fails.
  if (::close(fd.release()) != 0) return fail(system_error());
  return {};
}

Result<void> write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t written = ::write(fd, content.data(), content.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail(system_error());
    }
    // A write may take only part: if 4 of 10 bytes went, the next round sends the other 6.
    content.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

// Writes, syncs and closes the temporary file, then renames it into place.
Result<void> fill_and_rename(UniqueFd& fd, const std::string& temporary, const fs::path& path,
                             std::string_view content) {
  VELTO_TRY(write_all(fd.get(), content));
  // Must precede the rename, or a system crash could leave the final name on a file whose data
  // never reached the disk.
  if (::fsync(fd.get()) != 0) return fail(system_error());
  VELTO_TRY(close_checked(fd));
  if (::rename(temporary.c_str(), path.c_str()) != 0) return fail(system_error());
  return {};
}

}  // namespace

Result<void> sync_folder(const fs::path& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return fail(system_error());
  if (::fsync(fd.get()) != 0) return fail(system_error());
  return close_checked(fd);
}

Result<FileWritten> write_file_atomically(const fs::path& path, std::string_view content,
                                          FolderSync sync) {
  // In the same folder because rename cannot cross file systems; mkostemp replaces the six X in
  // this buffer, which then holds the real name.
  std::string temporary = path.native() + ".XXXXXX";
  UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));  // mode 0600
  if (fd.get() < 0) return fail(system_error());
  if (auto written = fill_and_rename(fd, temporary, path, content); !written) {
    ::unlink(temporary.c_str());
    return fail(std::move(written).error());
  }
  // A bare name such as "settings" has no parent part, so its folder is the current one.
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  FileWritten done;
  if (Result<void> synced = sync(folder); !synced) done.unsynced = std::move(synced).error();
  return done;
}

Result<std::optional<std::string>> read_whole_file(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    // Only a missing file gives none; an empty one gives an empty string.
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(system_error());
  }
  std::string content;
  char buffer[16384];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(system_error());
    }
    if (got == 0) break;
    content.append(buffer, static_cast<std::size_t>(got));
  }
  return std::optional<std::string>(std::move(content));
}

}  // namespace velto::app
