// The guard: a small process that does at the client's death what the end of a connection does.
// A client killed (kill -9, a crash, an out-of-memory kill) cannot turn its cloud-only files
// into links (stand_in_files.h): they would stay sparse files reading as zeros until the next
// connect. Once the folder is mounted, the connection starts the guard program in a session of
// its own (a terminal's Ctrl+C or hang-up does not reach it; it ignores both anyway), with:
//   descriptor 3  the folder's own descriptor taken before mounting (O_PATH), reaching the
//                 folder beneath the mount;
//   descriptor 4  the read end of a pipe whose write end only the client holds (close-on-exec:
//                 fusermount3 and the client's other children never hold it);
//   arguments     --root, --stand-in, --identities and --lock, the paths it needs.
// The end of a connection writes one byte once it has made its links, and the guard ends. The
// end of the pipe without that byte means the client died: the guard waits until nothing is
// mounted on the folder any more (the mount helper takes the dead mount off; a dead mount
// still there after a while is cleared as every entry point does), takes the folder lock
// (folder_lock.h), makes the links, and ends. It gives up without touching anything when a
// live mount serves the folder (a new client started meanwhile), or after kGuardPatience.
//
// A kill of the guard too (the whole control group, a power cut) leaves the sparse files until
// the next connect, which takes them up as before.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>

#include "drive-core/base/error.h"
#include "drive-core/base/unique_fd.h"

namespace velto::cloudfiles::detail {

struct GuardPaths {
  std::filesystem::path root;        // the folder, as mounted (for the mount's state)
  std::filesystem::path stand_in;    // what the links lead through
  std::filesystem::path identities;  // side files of large identities
  std::filesystem::path lock;        // the folder lock's file
};

// How long a guard waits for the dead mount to go and for the folder lock.
inline constexpr std::chrono::milliseconds kGuardPatience = std::chrono::seconds(60);

// The client's end of a running guard.
class Guard {
 public:
  // Starts `program` for the folder open as `folder_fd` (O_PATH, beneath the mount).
  static Result<Guard> spawn(const std::filesystem::path& program, int folder_fd,
                             const GuardPaths& paths);

  Guard() = default;
  Guard(Guard&& other) noexcept;
  Guard& operator=(Guard&& other) noexcept;
  ~Guard() { dismiss(); }

  [[nodiscard]] bool running() const { return pid_ > 0; }
  [[nodiscard]] pid_t pid() const { return pid_; }

  // Tells the guard the connection ended as it should, and waits for it to end. Idempotent.
  void dismiss();

 private:
  UniqueFd pipe_;  // the write end
  pid_t pid_ = -1;
};

// The guard program's work, `argv` as `Guard::spawn` gives it; its exit status.
int run_guard(int argc, char** argv);

}  // namespace velto::cloudfiles::detail
