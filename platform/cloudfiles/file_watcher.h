// A recursive watcher of a folder tree (inotify), reporting creations, modifications, removals
// and renames of every entry below the folder.
//
// Watches follow the tree: a new or moved-in folder is watched and then scanned (its entries
// are reported as created), a folder renamed inside the tree keeps its watches under the new
// path, and folders that the layer itself creates as placeholders (create_placeholder) are
// watched as soon as they exist. When the kernel's event queue overflows, events were lost:
// the watcher watches every folder again and reports `Overflow`, so the provider can rescan.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "drive-core/base/error.h"

namespace velto::cloudfiles {

enum class WatchEventKind {
  Created,   // paths: the new entry
  Modified,  // paths: the entry whose content or attributes changed; for a rename inside the
             // tree, the old path and then the new one
  Removed,   // paths: the entry that was deleted or moved out of the tree
  Overflow,  // no paths: events were lost, rescan the tree
  Error,     // no paths: `error` says what could not be watched
};

struct WatchEvent {
  WatchEventKind kind = WatchEventKind::Modified;
  std::vector<std::filesystem::path> paths;
  std::string error;

  friend bool operator==(const WatchEvent&, const WatchEvent&) = default;
};

class FileWatcher {
 public:
  // Called on the watcher's own thread, one event at a time, in the order they happened.
  using Handler = std::function<void(const WatchEvent&)>;

  // Watches `root` and every folder below it. Fails with "Surveillance de {} : {}" when the
  // root itself cannot be watched.
  [[nodiscard]] static Result<std::unique_ptr<FileWatcher>> start(const std::filesystem::path& root,
                                                                  Handler handler);

  // Stops watching; waits for a running handler call to return.
  virtual ~FileWatcher() = default;

 protected:
  FileWatcher() = default;
};

}  // namespace velto::cloudfiles
