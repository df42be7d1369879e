// Where an entry of the backing store is, for the *at system calls: a folder descriptor and a
// name in it. Paths relative to the store are resolved from a descriptor of the store's root,
// never as one absolute path: the store lies deeper than the folder programs see, and a path
// too long for one system call (PATH_MAX) is walked folder by folder, so the layer reaches
// every entry a program can make below the root.
#pragma once

#include <fcntl.h>

#include <string>
#include <string_view>

#include "drive-core/base/unique_fd.h"

namespace velto::cloudfiles::detail {

class StorePlace {
 public:
  // `rel` below the folder open as `store_fd` ("" for that folder itself, as "."). 0, or the
  // errno of a folder on the way that could not be opened.
  static int resolve(int store_fd, std::string_view rel, StorePlace* place);

  StorePlace() = default;
  StorePlace(StorePlace&&) noexcept = default;
  StorePlace& operator=(StorePlace&&) noexcept = default;

  [[nodiscard]] int folder() const { return folder_; }
  [[nodiscard]] const char* name() const { return name_.c_str(); }

  // Common calls on the entry itself, symbolic links not followed; the system call's result.
  [[nodiscard]] int stat(struct stat* st) const;
  // openat(2) with O_NOFOLLOW and O_CLOEXEC added.
  [[nodiscard]] UniqueFd open(int flags, mode_t mode = 0) const;

 private:
  int folder_ = -1;  // until resolved: calls on it fail (EBADF), never reach the working folder
  UniqueFd owned_;   // the folder, when it had to be walked to
  std::string name_;
};

// Opens `rel` below the folder open as `top` without leaving it: ".." and symbolic links that
// lead above `top` are refused (openat2 with RESOLVE_BENEATH). The last component is followed
// only with `follow_last`. Paths too long for one call are opened folder by folder, each step
// kept beneath the folder it starts from. Invalid, errno set, on failure.
UniqueFd open_beneath(int top, std::string_view rel, int flags, bool follow_last);

}  // namespace velto::cloudfiles::detail
