// Starting a signed-in account's sync root at session opening: the root made ready and
// registered (`register_sync_root`), the engine's inbox, the state database, the provider, the
// connection, the file watcher and the engine task, handed back as the running session.
//
// Threads: the caller's (a task of the application), blocking on the file system and the layer,
// never on the network. It takes no lock of the application's nor of the provider's. From the
// connection on, the layer may call the provider back on its own threads and the watcher may
// post events, before the engine runs: they wait in the inbox. The engine may report its first
// status through the sink before this returns.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "drive-core/base/error.h"
#include "drive-core/drive/drive.h"
#include "drive-fs/engine_interface.h"
#include "drive-fs/sync_control.h"
#include "platform/cloudfiles/connection.h"
#include "platform/cloudfiles/file_watcher.h"

namespace velto::sync {

struct SyncRootStart {
  std::shared_ptr<drive::Drive> drive;  // signed in
  std::filesystem::path root;           // as the user chose it
  std::filesystem::path state_db;       // its parent folder exists
  // The engine's longest time between two polls.
  std::chrono::milliseconds idle_poll_interval{300'000};
  LogSink log_sink;
  StatusSink status_sink;
  std::shared_ptr<SyncControl> control;
  // The web front end's base address with a trailing "/", for a new registration.
  std::string recycle_bin_uri;
  cloudfiles::ConnectOptions connect{};
  // Starts the watcher of the root; tests put a failing one in.
  std::function<Result<std::unique_ptr<cloudfiles::FileWatcher>>(const std::filesystem::path&,
                                                                 Sender)>
      start_watcher = start_file_watcher;
};

// In order, each failure ending the start with its error unchanged:
//   1-8  `register_sync_root(drive, root, recycle_bin_uri)`;
//   9    a new inbox;
//   10   `open_state_db(state_db)`;
//   11   the provider over the canonical root, the drive, a sender of the inbox, the sinks and
//        the control;
//   12   `connect_sync_root` (the program's own reads never fetch);
//   13   the watcher of the root and everything below it, with its own sender;
//   14   the engine task with the receiver and `idle_poll_interval`;
//   15   the first sender dropped, the session returned.
// Nothing done is undone: a failure leaves the root folder, its registration and the database
// file. What was built in memory goes: a watcher failure disconnects the root again, and the
// engine is never started.
[[nodiscard]] Result<ActiveSession> start_sync_root(SyncRootStart start);

}  // namespace velto::sync
