// What the tests of the session commands, sign-out and the web hand-off share: scratch home and
// XDG folders, a recording handle on a manual clock, session services with a memory credential
// store and a recording opener, and on demand the development service with a signed-in drive
// and a session of it in the slot. That session has a provider over the account's state
// database and no mount, watcher or engine: the test holds the engine's inbox and reads what the
// commands send.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/session_services.h"
#include "app/testing/manual_clock.h"
#include "app/testing/recording_app_handle.h"
#include "app/testing/scratch_environment.h"
#include "drive-fs/engine_interface.h"
#include "drive-fs/sync_provider.h"
#include "drive-fs/testing/sync_fixture.h"
#include "platform/credentials/testing/memory_credential_store.h"

namespace velto::app::testing {

namespace fs = std::filesystem;

// The web front end the services name.
inline constexpr std::string_view kWebBase = "https://web.test";

// The addresses given to an opener, in order. Any thread.
class OpenedAddresses {
 public:
  // An opener that records each address and answers `answer`.
  std::function<Result<void>(std::string_view)> opener(Result<void> answer = {});
  [[nodiscard]] std::vector<std::string> list();

 private:
  std::mutex mutex_;
  std::vector<std::string> addresses_;  // guarded by mutex_
};

class SessionCommandsTest : public ::testing::Test {
 protected:
  SessionCommandsTest();
  void TearDown() override;

  // Starts the service and signs its account in; the test has failed when `drive()` is null.
  void start_service();
  // Puts a session of the signed-in drive in the slot: a provider over the state database of
  // the account (`state_db_path`), the handle's sinks and sync control, the inbox's receiver
  // kept by the fixture; no connection, watcher or engine.
  void put_session();
  // Takes the session out and stops it, when one is still there.
  void stop_session();

  [[nodiscard]] AppState& state() { return *app_->state(); }
  [[nodiscard]] const std::shared_ptr<drive::Drive>& drive() const;
  [[nodiscard]] devservice::DevService& service() { return service_->service(); }
  [[nodiscard]] std::string user() const { return std::string(sync::testing::kTestUser); }
  // The provider of the session in the slot; null without one.
  [[nodiscard]] std::shared_ptr<sync::SyncProvider> provider();

  // The activity log's messages, oldest first, without their time stamps.
  [[nodiscard]] std::vector<std::string> messages();
  // The commands queued in the session's inbox so far (taken out).
  [[nodiscard]] std::vector<sync::SyncCommand> received();

  ScratchEnvironment env_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<RecordingAppHandle> app_;
  std::shared_ptr<credentials::testing::MemoryCredentialStore> store_ =
      std::make_shared<credentials::testing::MemoryCredentialStore>();
  OpenedAddresses opened_;
  SessionServices services_;
  std::optional<sync::testing::ServiceDrive> service_;
  std::optional<sync::Receiver> inbox_;
};

}  // namespace velto::app::testing
