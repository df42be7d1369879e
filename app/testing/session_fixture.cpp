/*
 * Runs session tests against a local service with two seeded accounts. SetUp starts the service
 * and points SessionServices at it, recording opened addresses instead of launching anything.
 * Handles share one clock and are kept in a list, as are the tracked mount folders, so that
 * TearDown can stop and detach whatever a test left behind.
 */
#include "app/testing/session_fixture.h"

#include <chrono>
#include <thread>
#include <utility>

#include "app/config_file.h"
#include "app/key_bundle_storage.h"
#include "drive-core/api/server_discovery.h"
#include "drive-core/drive/session.h"
#include "platform/cloudfiles/testing/cloudfiles_fixture.h"
#include "platform/credentials/secret_service_store.h"

namespace velto::app::testing {

namespace fs = std::filesystem;

void SessionTest::SetUp() {
  // Skipping returns from SetUp before any handle exists; TearDown still runs and then finds its
  // lists empty.
  if (auto reason = cloudfiles::testing::fuse_unavailable_reason(); !reason.empty()) {
    GTEST_SKIP() << "Montages FUSE impossibles ici : " << reason;
  }
  auto started = devservice::DevService::start(
      {.seeds = {{std::string(kDemoUser), std::string(kDemoPassword)},
                 {std::string(kOtherUser), std::string(kOtherPassword)}}});
  ASSERT_TRUE(started) << started.error().chain_text();
  service_ = std::move(*started);
  services_ =
      SessionServices{.master_url = service_->master_url(),
                      .web_url = std::string(kTestWebUrl),
                      .store = std::make_shared<credentials::SecretServiceStore>(),
                      .open_url = [this](std::string_view url) -> Result<void> {
                        // The callback may run on a task's thread while the test reads the list,
                        // hence the lock.
                        std::lock_guard lock(opened_mutex_);
                        opened_.emplace_back(url);
                        return {};
                      },
                      .drive = {.retry_sleep = [](std::chrono::milliseconds, std::stop_token stop) {
                        // Retries go on without waiting for real time; the answer is false only
                        // once a stop was requested.
                        return !stop.stop_requested();
                      }}};
  app_ = another_handle();
}

// The order matters: tasks stop first so that none touches a session being taken down, then
// engines stop, then leftover mounts are detached. The service goes last, so it is still there
// while the others finish.
void SessionTest::TearDown() {
  for (const auto& handle : handles_) handle->stop_tasks();
  for (const auto& handle : handles_) {
    if (auto slot = lock_session(*handle->state()); slot && **slot) {
      sync::stop_engine(std::move(***slot));
      (**slot).reset();
    }
  }
  for (const fs::path& root : roots_) {
    // Stopping the engine may already have unmounted the folder, so only those still mounted are
    // detached.
    if (is_mounted(root)) cloudfiles::testing::detach_mount(root);
  }
  handles_.clear();
  app_.reset();
  service_.reset();
}

// The handle is also kept in handles_, which lets TearDown stop its tasks even after the test
// drops its own pointer.
std::shared_ptr<RecordingAppHandle> SessionTest::another_handle(Config config) {
  auto handle = RecordingAppHandle::make(std::move(config), clock_);
  handles_.push_back(handle);
  return handle;
}

// Finds the servers, unlocks the account's key bundle, then opens the drive with it. Each failure
// is recorded with ADD_FAILURE and gives null, since the ASSERT macros cannot be used in a
// function that returns a value.
std::shared_ptr<drive::Drive> SessionTest::sign_in(std::string_view user,
                                                   std::string_view password) {
  auto client = api::discover_servers(service_->master_url());
  if (!client) {
    ADD_FAILURE() << client.error().display();
    return nullptr;
  }
  auto bundle = drive::unlock_account(**client, user, password);
  if (!bundle) {
    ADD_FAILURE() << bundle.error().chain_text();
    return nullptr;
  }
  auto drive = drive::open_drive(*client, std::string(user), std::move(*bundle));
  if (!drive) {
    ADD_FAILURE() << drive.error().chain_text();
    return nullptr;
  }
  return *drive;
}

// Leaves what an earlier sign-in would: the key bundle in the store, the user and root in the
// configuration. A failed ASSERT returns only from this method, so the calling test goes on unless
// it checks for failures.
void SessionTest::remember(std::string_view user, std::string_view password,
                           std::optional<fs::path> root) {
  std::shared_ptr<drive::Drive> drive = sign_in(user, password);
  ASSERT_TRUE(drive);
  auto stored = store_key_bundle(*services_.store, user, drive->bundle());
  ASSERT_TRUE(stored) << stored.error().chain_text();
  auto saved = change_config(state(), [&](Config& config) {
    config.username = std::string(user);
    config.root = std::move(root);
  });
  ASSERT_TRUE(saved) << saved.error().chain_text();
}

// The returned pointer shares ownership, so the provider outlives the slot's lock, which is
// released on return.
std::shared_ptr<sync::SyncProvider> SessionTest::session_provider(AppState& state) {
  auto slot = lock_session(state);
  if (!slot || !**slot) return nullptr;
  return (**slot)->provider;
}

std::optional<std::string> SessionTest::session_user(AppState& state) {
  auto provider = session_provider(state);
  if (!provider) return std::nullopt;
  return provider->drive().username();
}

// Drops the time before matching the prefix: "12:30:05 connecté" loses 8 characters of time and a
// blank, leaving "connecté". Lines of 9 bytes or fewer are matched whole.
std::vector<std::string> SessionTest::log_messages(AppState& state, std::string_view prefix) {
  std::vector<std::string> messages;
  for (const std::string& line : *state.logs.lock()) {
    // "HH:MM:SS message"
    std::string message = line.size() > 9 ? line.substr(9) : line;
    if (message.starts_with(prefix)) messages.push_back(std::move(message));
  }
  return messages;
}

// Polls every 20 ms in real time, independent of the handles' clock. A status that comes and goes
// between two polls can be missed.
bool SessionTest::wait_for_status(const StatusPair& expected) {
  const auto deadline = std::chrono::steady_clock::now() + kSessionPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    if (state().status.copy() == expected) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::vector<std::string> SessionTest::opened_urls() {
  std::lock_guard lock(opened_mutex_);
  return opened_;
}

bool SessionTest::is_mounted(const fs::path& path) {
  // mountpoint exits with 0 for a mount point; the path is quoted because the command is passed as
  // one line of text.
  return cloudfiles::testing::run_program("mountpoint -q " + cloudfiles::testing::quoted(path))
             .status == 0;
}

// Registers the folder before anything is mounted there, so a test that stops halfway is still
// tidied up.
fs::path SessionTest::track_root(fs::path root) {
  roots_.push_back(root);
  return root;
}

fs::path SessionTest::home_root() { return track_root(environment_.home() / "Velto-Drive"); }

}  // namespace velto::app::testing
