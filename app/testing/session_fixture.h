// The world of the session's tests: the development service with two accounts on free ports,
// the test's own home and XDG folders (the layer's registrations and the program's files land
// there), a manual clock, a recording handle over a new state, and the session's services
// pointed at the service, the desktop's Secret Service (the test runs in a session of its own)
// and a recording opener, with the web base "https://web.test".
//
// Mount tests skip loudly where FUSE mounts cannot be made. The tear-down stops the handle's
// tasks, then the session in the slot, then detaches what is still mounted at the roots the
// test used, so that a failed test leaves no mount behind.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.h"
#include "app/session_services.h"
#include "app/testing/manual_clock.h"
#include "app/testing/recording_app_handle.h"
#include "app/testing/scratch_environment.h"
#include "devservice/dev_service.h"
#include "drive-core/crypto/key_bundle.h"
#include "drive-core/drive/drive.h"
#include "drive-fs/sync_provider.h"

namespace velto::app::testing {

inline constexpr std::string_view kDemoUser = "demo";
inline constexpr std::string_view kDemoPassword = "mot de passe de démo";
inline constexpr std::string_view kOtherUser = "autre";
inline constexpr std::string_view kOtherPassword = "mot de passe d'autre";
inline constexpr std::string_view kTestWebUrl = "https://web.test";

// Long enough never to be reached by a working program.
inline constexpr auto kSessionPatience = std::chrono::seconds(30);

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  devservice::DevService& service() { return *service_; }
  // The services the test hands out; change them before they are used.
  SessionServices& services() { return services_; }
  RecordingAppHandle& app() { return *app_; }
  AppState& state() { return *app_->state(); }
  ManualClock& clock() { return *clock_; }
  ScratchEnvironment& environment() { return environment_; }

  // A handle over a new state with `config`, on the fixture's clock, stopped in the tear-down
  // like the first one.
  std::shared_ptr<RecordingAppHandle> another_handle(Config config = {});

  // `user`'s drive, signed in (null when that failed the test).
  std::shared_ptr<drive::Drive> sign_in(std::string_view user, std::string_view password);
  // `user`'s key bundle, unlocked with `password`, put in the store; and `user` (with `root`)
  // named in the settings, in memory and in the file, as a sign-in leaves them.
  void remember(std::string_view user, std::string_view password,
                std::optional<std::filesystem::path> root = std::nullopt);

  // The slot's session: its provider (null without one) and its user.
  std::shared_ptr<sync::SyncProvider> session_provider(AppState& state);
  std::optional<std::string> session_user(AppState& state);
  std::optional<std::string> session_user() { return session_user(state()); }

  // The activity log's messages, without their times; those starting with `prefix` only.
  std::vector<std::string> log_messages(AppState& state, std::string_view prefix = "");
  std::vector<std::string> log_messages(std::string_view prefix = "") {
    return log_messages(state(), prefix);
  }
  // Waits until the status is `expected`.
  bool wait_for_status(const StatusPair& expected);
  // The addresses the opener was given, in order.
  std::vector<std::string> opened_urls();

  // Whether something is mounted at `path` now.
  static bool is_mounted(const std::filesystem::path& path);
  // A root the test uses: detached in the tear-down when something is still mounted there.
  std::filesystem::path track_root(std::filesystem::path root);
  // The default root, $HOME/Velto-Drive (tracked).
  std::filesystem::path home_root();

 private:
  ScratchEnvironment environment_;
  std::unique_ptr<devservice::DevService> service_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  SessionServices services_;
  std::shared_ptr<RecordingAppHandle> app_;
  std::vector<std::shared_ptr<RecordingAppHandle>> handles_;  // every handle, `app_` first
  std::vector<std::filesystem::path> roots_;
  std::mutex opened_mutex_;
  std::vector<std::string> opened_;  // guarded by opened_mutex_
};

}  // namespace velto::app::testing
