#include "session_commands_fixture.h"

#include <chrono>
#include <utility>

#include "app/folders.h"
#include "app/status.h"
#include "drive-sync/state_db.h"

namespace velto::app::testing {

std::function<Result<void>(std::string_view)> OpenedAddresses::opener(Result<void> answer) {
  return [this, answer = std::move(answer)](std::string_view address) {
    std::lock_guard lock(mutex_);
    addresses_.emplace_back(address);
    return answer;
  };
}

std::vector<std::string> OpenedAddresses::list() {
  std::lock_guard lock(mutex_);
  return addresses_;
}

SessionCommandsTest::SessionCommandsTest()
    : app_(RecordingAppHandle::make({}, clock_)),
      services_{.master_url = "http://127.0.0.1:9",
                .web_url = std::string(kWebBase),
                .store = store_,
                .open_url = opened_.opener()} {}

void SessionCommandsTest::TearDown() { stop_session(); }

void SessionCommandsTest::start_service() {
  service_.emplace();
  if (service_->drive()) services_.master_url = service_->service().master_url();
}

const std::shared_ptr<drive::Drive>& SessionCommandsTest::drive() const {
  static const std::shared_ptr<drive::Drive> kNone;
  return service_ ? service_->drive() : kNone;
}

void SessionCommandsTest::put_session() {
  ASSERT_TRUE(drive());
  const fs::path database = state_db_path(drive()->username()).value();
  ASSERT_TRUE(create_private_folder(database.parent_path()));
  auto db = state::open_state_db(database);
  ASSERT_TRUE(db) << db.error().chain_text();
  sync::Inbox inbox = sync::make_inbox();
  inbox_.emplace(std::move(inbox.receiver));
  auto provider = sync::new_sync_provider({.root = env_.home() / "Velto-Drive",
                                           .drive = drive(),
                                           .db = std::move(*db),
                                           .inbox = std::move(inbox.sender),
                                           .log_sink = engine_log_callback(app_),
                                           .status_sink = engine_status_callback(app_),
                                           .control = state().control,
                                           .uploads = {.temporary_folder = env_.root()}});
  sync::ActiveSession session;
  session.provider = std::move(provider);
  **lock_session(state()) = std::move(session);
}

void SessionCommandsTest::stop_session() {
  std::optional<sync::ActiveSession> session = std::exchange(**lock_session(state()), std::nullopt);
  if (session) sync::stop_engine(std::move(*session));
}

std::shared_ptr<sync::SyncProvider> SessionCommandsTest::provider() {
  auto slot = lock_session(state());
  return **slot ? (**slot)->provider : nullptr;
}

std::vector<std::string> SessionCommandsTest::messages() {
  std::vector<std::string> messages;
  for (const std::string& line : state().logs.copy()) {
    messages.push_back(line.substr(line.find(' ') + 1));  // after "HH:MM:SS "
  }
  return messages;
}

std::vector<sync::SyncCommand> SessionCommandsTest::received() {
  std::vector<sync::SyncCommand> commands;
  if (!inbox_) return commands;
  for (;;) {
    auto got = inbox_->receive_until(std::chrono::steady_clock::now());
    if (got.outcome != sync::Receiver::Outcome::Command) return commands;
    commands.push_back(std::move(*got.command));
  }
}

}  // namespace velto::app::testing
