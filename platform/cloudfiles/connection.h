// Connecting a registered sync root: while a connection lives, a FUSE file system is mounted
// over the synchronised folder itself, serving the folder's own entries (reached beneath a
// descriptor of the folder opened before mounting), and programs' requests reach the
// provider's callbacks (callbacks.h). The folder holds its files whether a connection lives or
// not: what is on this computer stays at its path when the mount goes. Dehydrated
// placeholders become links no program can open when the mount ends, and placeholders again at
// the next connect (cloud_only_records.h). When the program is killed, its guard
// (`ConnectOptions::guard_program`) makes the links once the dead mount is gone; without a
// guard, or with the guard killed too, they stay in the folder as files of their logical size
// holding no data until the next connect.
//
// At connect, before mounting: a stale mount left at the folder ("Transport endpoint is not
// connected") is cleared at once; a registration of the older layout moves its store back into
// the folder (between file systems a file is copied whole before its original goes; a copy
// that fails fails the connect with "Copie de {path} : {cause}" and leaves the file in the
// store); the cloud-only files are put back (an entry a program made under such a name meanwhile
// keeps its content beside it, see `kept_copy_name`); and what changed in the folder while
// nothing was mounted is taken up (folder_scan.h: files changed since the layer recorded them
// are no longer in sync, a cloud-only file that a program wrote anew is that item's change, one
// it wrote only part of keeps the written content beside it, blocks of an interrupted fetch are
// freed; FIFOs and sockets are left untouched). Nothing is moved
// between file systems. The mount is made with auto-unmount: a killed program leaves no dead mount
// behind.
//
// What the mount does for other programs: reading or writing a dehydrated file asks the
// provider for the whole file (several readers share one fetch). A read is answered as soon as
// its range has been transferred; a write waits until the whole file has been. A refused or
// stalled fetch fails the reads still waiting with EIO, and further reads of the files open
// before the failure fail at once for a few seconds (the kernel tries a failed read-ahead
// again), until the file changes; a new open asks again. A read, write or truncation that waits
// holds none of the mount's request threads, so lookups, listings, attributes and reads of
// hydrated files are served at once whatever the number of waiting programs. Writes, truncation and
// attribute changes clear a placeholder's in-sync state. Removing or renaming a placeholder
// asks the provider first and happens only after a successful acknowledgement. Reads and
// writes of dehydrated data by this process itself fail with EIO instead of fetching
// (`block_self_implicit_hydration`): the program hydrates through `hydrate_placeholder`.
// Users see and set states through extended attributes (see the README).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "drive-core/base/error.h"
#include "platform/cloudfiles/callbacks.h"

namespace velto::cloudfiles {

namespace detail {
class Mount;
}

struct ConnectOptions {
  // Reads of dehydrated data by this process fail instead of fetching. Process ids and full
  // paths are always given to the callbacks.
  bool block_self_implicit_hydration = true;
  // How long a request waits for an answer, or a fetch for its next sign of progress.
  std::chrono::milliseconds no_progress_timeout = std::chrono::seconds(60);
  // The name, in the same folder, under which a program's file that cannot keep its name at
  // connect is kept beside the cloud-only file that has it: an entry a program made under that
  // name while nothing was mounted, or what a program wrote into part of the cloud-only file
  // meanwhile. Given the name, it gives the copy's (the provider's conflict-copy rule, say).
  // Unset, or when what it gives is taken or no name: "{stem} (2){extension}", the first free
  // number (after the given name's stem when only that name was taken).
  std::function<std::string(std::string_view name)> kept_copy_name;
  // The guard program (find_guard_program in guard_program.h), started once the folder is
  // mounted: should this process die without ending the connection (kill -9, a crash), it
  // makes the cloud-only files links no program can open once the dead mount is gone, as the
  // end of a connection does. Empty: no guard, and a killed process leaves its cloud-only files
  // in the folder, holding no data, until the next connect.
  std::filesystem::path guard_program;
};

// A live connection. Releasing it (or destroying it) unmounts the folder and stops the
// connection's state watcher; requests still waiting fail. When a newer connection to the
// same folder took over (see connect_sync_root), releasing this one does nothing.
class SyncConnection {
 public:
  SyncConnection(std::shared_ptr<detail::Mount> mount, std::uint64_t generation);
  SyncConnection(const SyncConnection&) = delete;
  SyncConnection& operator=(const SyncConnection&) = delete;
  ~SyncConnection();

  [[nodiscard]] const std::filesystem::path& root() const;

  // Idempotent. Blocks until the mount's request threads have stopped (not until running
  // callbacks return: their tickets are refused from now on).
  void release();

 private:
  std::shared_ptr<detail::Mount> mount_;
  std::uint64_t generation_;
  std::filesystem::path root_;
};

// Connects the registered folder `root` (as registered; absolute) with `callbacks`, which the
// connection holds weakly: a request that arrives when nobody else holds the callbacks is
// refused at once. When this process already has `root` connected, the new connection takes
// over the running mount (new callbacks and options) and the older connection becomes inert;
// when that mount was unmounted from outside meanwhile, the folder is mounted afresh and the
// older connection ends the old mount when it is released.
// Fails with "Connexion de {root} : {cause}" when `root` is not registered, another program
// has it mounted, or the mount fails (for instance without /dev/fuse).
[[nodiscard]] Result<std::unique_ptr<SyncConnection>> connect_sync_root(
    const std::filesystem::path& root, std::weak_ptr<SyncCallbacks> callbacks,
    const ConnectOptions& options = {});

}  // namespace velto::cloudfiles
