/*
 * Puts together a session by hand and splits its inbox: the provider placed in the slot gets the
 * sending end, the fixture keeps the receiving end. A command run by a test goes through the
 * slot's provider into that inbox, and `received()` drains it. `put_session()` has to come first,
 * as `received()` answers an empty list while no receiver is kept.
 */
#include "session_commands_fixture.h"

#include <chrono>
#include <filesystem>
#include <utility>

#include "app/folders.h"
#include "app/status.h"
#include "drive-fs/sync_provider.h"
#include "drive-sync/state_db.h"

namespace velto::app::testing {

// A sign-in that failed leaves the pointer null, so the next call tries again.
const std::shared_ptr<drive::Drive>& SessionCommandsTest::drive() {
  if (!drive_) drive_ = sign_in(kDemoUser, kDemoPassword);
  return drive_;
}

void SessionCommandsTest::put_session() {
  ASSERT_TRUE(drive());
  const std::filesystem::path database = state_db_path(user()).value();
  // The database's folder has to exist before the database is opened in it.
  ASSERT_TRUE(create_private_folder(database.parent_path()));
  auto db = state::open_state_db(database);
  ASSERT_TRUE(db) << db.error().chain_text();
  sync::Inbox inbox = sync::make_inbox();
  inbox_.emplace(std::move(inbox.receiver));
  std::shared_ptr<AppHandle> handle = app().shared_from_this();
  sync::ActiveSession session;
  session.provider =
      sync::new_sync_provider({.root = environment().home() / "Velto-Drive",
                               .drive = drive(),
                               .db = std::move(*db),
                               .inbox = std::move(inbox.sender),
                               .log_sink = engine_log_callback(handle),
                               .status_sink = engine_status_callback(handle),
                               .control = state().control,
                               .uploads = {.temporary_folder = environment().root()}});
  **lock_session(state()) = std::move(session);
}

std::vector<sync::SyncCommand> SessionCommandsTest::received() {
  std::vector<sync::SyncCommand> commands;
  if (!inbox_) return commands;
  for (;;) {
    // A deadline of now takes what is already queued without waiting; the first outcome other than
    // a command ends the drain.
    auto got = inbox_->receive_until(std::chrono::steady_clock::now());
    if (got.outcome != sync::Receiver::Outcome::Command) return commands;
    commands.push_back(std::move(*got.command));
  }
}

std::shared_ptr<credentials::testing::MemoryCredentialStore>
SessionCommandsTest::use_memory_store() {
  auto store = std::make_shared<credentials::testing::MemoryCredentialStore>();
  services().store = store;
  return store;
}

}  // namespace velto::app::testing
