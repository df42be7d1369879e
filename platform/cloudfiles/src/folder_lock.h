// The lock of the walks that change a registration's cloud-only files while nothing serves the
// folder: the connect's walk before mounting (held until the mount is up), the end of a
// connection's, the guard's after a client died (guard.h) and sign-out's. Two of them at once
// would undo each other's work: links made again into placeholders while the other makes
// placeholders into links, one of them under a mount. An flock of a file of the registration's
// data folder, so that a process that dies holding it lets it go.
#pragma once

#include <chrono>
#include <filesystem>

#include "drive-core/base/unique_fd.h"

namespace velto::cloudfiles::detail {

class FolderLock {
 public:
  // Waits up to `patience` for the lock of `file` (made when missing). The lock is not held
  // when it could not be had in time, or the file not be opened: callers go on without it.
  static FolderLock take(const std::filesystem::path& file, std::chrono::milliseconds patience);

  FolderLock() = default;
  [[nodiscard]] bool held() const { return fd_.valid(); }
  void release() { fd_.reset(); }

 private:
  UniqueFd fd_;
};

// How long a connect or a sign-out waits for a guard that is still turning cloud-only files
// into links. Far longer than a walk takes; then it goes on without the lock.
inline constexpr std::chrono::milliseconds kFolderLockPatience = std::chrono::seconds(60);

}  // namespace velto::cloudfiles::detail
