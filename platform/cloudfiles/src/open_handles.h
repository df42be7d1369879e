// The files and folders that programs hold open on a mount, owned by the mount.
//
// The kernel hands a handle back with a release request once its last user has closed it. When
// the session ends first (the connection is released while a program still holds the file
// open, or before queued releases were served), those requests never come: the mount frees
// what is left, descriptors of the backing store included, when it ends.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "drive-core/base/unique_fd.h"
#include "operation.h"

namespace velto::cloudfiles::detail {

struct OpenFile {
  UniqueFd fd;
  EntryKey key;
  std::string rel;  // where it was opened; the node's current path is preferred
  std::chrono::steady_clock::time_point opened = std::chrono::steady_clock::now();
  bool writer = false;   // a regular file opened for writing, counted by Mount::add_writer
  bool appends = false;  // opened with O_APPEND: its writes go to the stored file's end
};

struct OpenFolder {
  explicit OpenFolder(DIR* opened) : dir(opened) {}
  OpenFolder(const OpenFolder&) = delete;
  OpenFolder& operator=(const OpenFolder&) = delete;
  ~OpenFolder() { ::closedir(dir); }

  DIR* dir;
  off_t offset = 0;
  dirent* pending = nullptr;  // read but not yet sent
};

// Handles by the number the kernel knows them by (fuse_file_info::fh). Thread-safe.
template <class Handle>
class HandleTable {
 public:
  // Keeps `handle`; the number to give the kernel.
  std::uint64_t add(std::unique_ptr<Handle> handle) {
    const auto number = reinterpret_cast<std::uint64_t>(handle.get());
    std::lock_guard lock(mutex_);
    handles_.emplace(number, std::move(handle));
    return number;
  }

  // The handle of a number that `add` gave and `remove` has not taken back. Takes no lock: a
  // handle stays put until its release, and no request uses it after that.
  static Handle& get(std::uint64_t number) { return *reinterpret_cast<Handle*>(number); }

  // Frees the handle (its release came, or the kernel never received it).
  void remove(std::uint64_t number) {
    std::unique_ptr<Handle> gone;
    std::lock_guard lock(mutex_);
    if (auto it = handles_.find(number); it != handles_.end()) {
      gone = std::move(it->second);
      handles_.erase(it);
    }
  }

  // Frees every handle left; only once no request can run any more.
  void clear() {
    std::unordered_map<std::uint64_t, std::unique_ptr<Handle>> gone;
    std::lock_guard lock(mutex_);
    gone.swap(handles_);
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::uint64_t, std::unique_ptr<Handle>> handles_;
};

}  // namespace velto::cloudfiles::detail
