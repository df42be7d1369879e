/*
 * Takes an flock by trying every 10 ms without blocking, until it succeeds, fails for good or
 * patience runs out; the descriptor is kept only on success.
 */
#include "folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <thread>

namespace velto::cloudfiles::detail {

FolderLock FolderLock::take(const std::filesystem::path& file, std::chrono::milliseconds patience) {
  FolderLock lock;
  UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return lock;
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
      lock.fd_ = std::move(fd);
      return lock;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) return lock;
    // Checked after a try, so zero patience still makes one attempt.
    if (std::chrono::steady_clock::now() >= deadline) return lock;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace velto::cloudfiles::detail
