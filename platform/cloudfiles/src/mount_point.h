// What the system has mounted at a folder, and clearing a dead mount.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "drive-core/base/error.h"
#include "drive-core/base/unique_fd.h"

namespace velto::cloudfiles::detail {

enum class MountPointState {
  NotMounted,
  Stale,  // a FUSE mount whose server is gone ("Transport endpoint is not connected")
  Live,
};

// `path` absolute and lexically normal.
MountPointState mount_point_state(const std::filesystem::path& path);

// Detaches whatever is mounted at `path` (lazily, so open files do not prevent it): directly
// when this process may, through `fusermount3 -u -z` otherwise.
Result<void> detach_mount(const std::filesystem::path& path);

// Detaches a stale mount at `path` (what a killed server and its helper leave); a live mount or
// none is left alone. Every entry point that touches a sync root's folder calls it first.
Result<void> clear_stale_mount(const std::filesystem::path& path);

// A FUSE mount made by fusermount3 with auto-unmount. The helper process stays while its socket
// is open; once the socket closes (at `end`, or when this process dies) it unmounts the folder,
// provided the mount is dead by then (its device closed), and ends. A live mount, a newer one
// at the same folder for instance, is left alone.
//
// libfuse's own auto-unmount keeps that socket to itself until the process exits: every
// connection left a helper process and a socket behind.
class HelperMount {
 public:
  // Mounts at `root` with the mount options `options` ("fsname=...,auto_unmount,...").
  static Result<HelperMount> mount(const std::filesystem::path& root, std::string_view options);

  HelperMount() = default;
  HelperMount(HelperMount&& other) noexcept;
  HelperMount& operator=(HelperMount&& other) noexcept;
  ~HelperMount() { end(); }

  // The session's /dev/fuse descriptor, for the session to own and close.
  int take_device() { return device_.release(); }

  // Closes the device if it was not taken, then the helper's socket, and waits for the helper
  // to have unmounted and ended. Call it once the session's device is closed. Idempotent.
  void end();

 private:
  UniqueFd device_;
  UniqueFd socket_;
  pid_t helper_ = -1;
};

}  // namespace velto::cloudfiles::detail
