// A small file system of a test's own, for cases where a full disk matters: a size-limited tmpfs,
// or a loop-mounted ext4 image where tmpfs cannot keep extended attributes. Made in a scratch
// folder, unmounted and removed with the object.
#pragma once

#include <sys/mount.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/cloudfiles/testing/cloudfiles_fixture.h"

namespace velto::cloudfiles::testing {

class SmallFileSystem {
 public:
  explicit SmallFileSystem(std::uint64_t bytes) : path_(scratch_.path() / "fs") {
    fs::create_directory(path_);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (::mount("velto-test", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0) {
      if (keeps_attributes()) return;
      ::umount2(path_.c_str(), MNT_DETACH);
    }
    const std::string tmpfs_error = std::strerror(errno);
    const fs::path image = scratch_.path() / "image.ext4";
    auto made = run_program("truncate -s " + std::to_string(bytes) + " " + quoted(image) +
                            " && mkfs.ext4 -q -F -m 0 " + quoted(image) + " && mount -o loop " +
                            quoted(image) + " " + quoted(path_));
    if (made.status == 0 && keeps_attributes()) return;
    if (made.status == 0) ::umount2(path_.c_str(), MNT_DETACH);
    unavailable_ = "ni tmpfs (" + tmpfs_error + ") ni image ext4 montable : " + made.output;
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;
  ~SmallFileSystem() {
    if (unavailable_.empty()) ::umount2(path_.c_str(), MNT_DETACH);
  }

  // Why no small file system could be made here; empty when it was.
  [[nodiscard]] const std::string& unavailable() const { return unavailable_; }
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  // The layer keeps its states in user.* attributes.
  [[nodiscard]] bool keeps_attributes() const {
    if (::setxattr(path_.c_str(), "user.velto-essai", "1", 1, 0) != 0) return false;
    ::removexattr(path_.c_str(), "user.velto-essai");
    return true;
  }

  ScratchFolder scratch_;
  fs::path path_;
  std::string unavailable_;
};

}  // namespace velto::cloudfiles::testing
