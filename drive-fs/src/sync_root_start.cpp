/*
 * Brings up a sync session in a fixed order: register the folder, open the state database, build
 * the provider, connect it, start the watcher and spawn the engine. A step that fails returns its
 * error and the later ones do not run. The provider and the watcher send into one inbox, whose
 * receiver goes to the engine.
 */
#include "drive-fs/sync_root_start.h"

#include <utility>

#include "drive-fs/engine_task.h"
#include "drive-fs/sync_provider.h"
#include "drive-sync/state_db.h"

namespace velto::sync {

Result<ActiveSession> start_sync_root(SyncRootStart start) {
  // Has to stay above the provider's creation, which moves start.drive away. The later steps use
  // the canonical path returned here, not start.root.
  std::filesystem::path root =
      VELTO_TRY(register_sync_root(*start.drive, start.root, start.recycle_bin_uri));
  Inbox inbox = make_inbox();
  state::StateDb db = VELTO_TRY(state::open_state_db(start.state_db));
  std::shared_ptr<SyncProvider> provider =
      new_sync_provider({.root = root,
                         .drive = std::move(start.drive),
                         .db = std::move(db),
                         .inbox = inbox.sender,
                         .log_sink = std::move(start.log_sink),
                         .status_sink = std::move(start.status_sink),
                         .control = std::move(start.control)});
  // A watcher that fails returns with nothing else holding the connection: the root is
  // disconnected again.
  std::unique_ptr<cloudfiles::SyncConnection> connection =
      VELTO_TRY(connect_sync_root(root, *provider, start.connect));
  std::unique_ptr<cloudfiles::FileWatcher> watcher =
      VELTO_TRY(start.start_watcher(root, inbox.sender));
  // The provider is passed without a move because the session returned below keeps it too.
  EngineTask engine = spawn_sync_engine(provider, std::move(inbox.receiver),
                                        EngineSettings{.idle_interval = start.idle_poll_interval});
  return ActiveSession{.connection = std::move(connection),
                       .watcher = std::move(watcher),
                       .provider = std::move(provider),
                       .engine = std::move(engine)};
}

}  // namespace velto::sync
