// The session's tasks overlapping: a connect attempt held by the service while the user signs in
// or out, an opening that waits for the slot while a sign-out begins. Whatever the order, one
// session at most runs, it is the one the settings name, and an opening overtaken keeps nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "app/config_file.h"
#include "app/connect.h"
#include "app/folders.h"
#include "app/key_bundle_storage.h"
#include "app/login.h"
#include "app/session.h"
#include "app/session_commands.h"
#include "app/testing/session_fixture.h"
#include "app/testing/test_workers.h"
#include "platform/cloudfiles/sync_root_registry.h"

namespace velto::app {
namespace {

namespace fs = std::filesystem;
using testing::kDemoPassword;
using testing::kDemoUser;
using testing::kOtherPassword;
using testing::kOtherUser;
using testing::kSessionPatience;
using namespace std::chrono_literals;

class SessionOverlap : public testing::SessionTest {
 protected:
  void TearDown() override {
    if (released_) released_->store(true);
    stop_.request_stop();
    if (loop_.valid()) loop_.wait();
    SessionTest::TearDown();
  }

  // The service holds its next answer to `method` `path` (on the master for the discovery)
  // until `release`.
  void hold(std::string method, std::string path,
            std::optional<devservice::InstanceIndex> instance = std::nullopt) {
    released_ = std::make_shared<std::atomic<bool>>(false);
    held_method_ = method;
    held_path_ = path;
    held_before_ = service().log().matching(method, path).size();
    service().faults().add({.method = std::move(method),
                            .path = std::move(path),
                            .instance = instance,
                            .fault = {.until_released = released_}});
  }
  // Waits until the held request has come.
  [[nodiscard]] bool held() {
    return service().log().wait_for_matching(held_method_, held_path_, held_before_ + 1,
                                             kSessionPatience);
  }
  void release() { released_->store(true); }

  void hold_the_discovery() { hold("GET", "/api/servers/available", devservice::kMaster); }

  // The connect loop on a thread of its own, as the connect task runs it.
  void start_loop() {
    loop_ = std::async(std::launch::async,
                       [this] { connect_loop(app(), services(), stop_.get_token()); });
  }
  [[nodiscard]] bool loop_ended() {
    return loop_.wait_for(kSessionPatience) == std::future_status::ready;
  }

  Result<void> sign_in_from_the_card(std::string_view user, std::string password,
                                     const fs::path& root) {
    return login(app(), services(), user, password, track_root(root).native(), {});
  }

  // Where `drive`'s account is registered; none without a registration.
  std::optional<fs::path> registered_at(const drive::Drive& drive) {
    auto info = cloudfiles::sync_root_info(sync::sync_root_id(drive));
    EXPECT_TRUE(info) << info.error().chain_text();
    if (!info || !*info) return std::nullopt;
    return (*info)->registration.path;
  }

  std::future<void> loop_;
  std::stop_source stop_;
  std::shared_ptr<std::atomic<bool>> released_;
  std::string held_method_;
  std::string held_path_;
  std::size_t held_before_ = 0;
};

TEST_F(SessionOverlap, AnAttemptOvertakenByASignInOfAnotherAccountStartsNothing) {
  remember(kDemoUser, kDemoPassword);
  const fs::path default_root = home_root();
  hold_the_discovery();
  start_loop();
  ASSERT_TRUE(held());

  const fs::path other_root = environment().root() / "autre";
  ASSERT_TRUE(sign_in_from_the_card(kOtherUser, std::string(kOtherPassword), other_root));
  std::shared_ptr<sync::SyncProvider> signed_in = session_provider(state());
  ASSERT_TRUE(signed_in);
  release();
  ASSERT_TRUE(loop_ended());

  EXPECT_EQ(session_provider(state()), signed_in);
  EXPECT_EQ(session_user(), kOtherUser);
  EXPECT_TRUE(is_mounted(other_root));
  EXPECT_FALSE(is_mounted(default_root));
  EXPECT_EQ(registered_at(*sign_in(kDemoUser, kDemoPassword)), std::nullopt);
  EXPECT_TRUE(log_messages("connexion impossible").empty());
  EXPECT_EQ(state().config.copy().username, kOtherUser);
}

TEST_F(SessionOverlap, AnAttemptOvertakenByASignInOfTheSameAccountLeavesItsMountAlone) {
  remember(kDemoUser, kDemoPassword);
  const fs::path default_root = home_root();
  hold_the_discovery();
  start_loop();
  ASSERT_TRUE(held());

  const fs::path chosen = environment().root() / "choisi";
  ASSERT_TRUE(sign_in_from_the_card(kDemoUser, std::string(kDemoPassword), chosen));
  std::shared_ptr<sync::SyncProvider> signed_in = session_provider(state());
  ASSERT_TRUE(signed_in);
  release();
  ASSERT_TRUE(loop_ended());

  EXPECT_EQ(session_provider(state()), signed_in);
  EXPECT_TRUE(is_mounted(chosen));
  EXPECT_FALSE(is_mounted(default_root));
  EXPECT_EQ(registered_at(signed_in->drive()), fs::canonical(chosen));
  EXPECT_TRUE(log_messages("connexion impossible").empty());
}

TEST_F(SessionOverlap, AnAttemptOvertakenByASignOutLeavesNoSessionRegistrationOrDatabase) {
  remember(kDemoUser, kDemoPassword);
  const fs::path default_root = home_root();
  hold_the_discovery();
  start_loop();
  ASSERT_TRUE(held());

  auto signed_out = logout_command(app(), services());
  ASSERT_TRUE(signed_out) << signed_out.error().chain_text();
  release();
  ASSERT_TRUE(loop_ended());

  EXPECT_EQ(session_user(), std::nullopt);
  EXPECT_FALSE(is_mounted(default_root));
  EXPECT_EQ(registered_at(*sign_in(kDemoUser, kDemoPassword)), std::nullopt);
  EXPECT_FALSE(fs::exists(state_db_path(kDemoUser).value()));
  EXPECT_FALSE(load_key_bundle(*services().store, std::string(kDemoUser)));
  EXPECT_TRUE(log_messages("connexion impossible").empty());
  EXPECT_EQ(state().status.copy(), StatusPair{});
  EXPECT_EQ(log_messages().back(), "déconnecté");
}

// The attempt has signed in and goes for the start permit and the slot, which the test holds,
// when the sign-out begins: whichever of the two gets the permit first, the attempt starts
// nothing and the sign-out leaves nothing behind.
TEST_F(SessionOverlap, AnAttemptWaitingForTheSlotThatASignOutOvertookStartsNothing) {
  remember(kDemoUser, kDemoPassword);
  const fs::path default_root = home_root();
  hold_the_discovery();
  start_loop();
  ASSERT_TRUE(held());
  // Past its look at the slot: the attempt now signs in and waits here.
  std::optional<SessionSlot::Guard> slot = lock_session(state());
  ASSERT_TRUE(slot);
  const std::size_t drives_before = service().log().matching("GET", "/v1/folders/{id}").size();
  release();
  ASSERT_TRUE(service().log().wait_for_matching("GET", "/v1/folders/{id}", drives_before + 1,
                                                kSessionPatience));

  const std::uint64_t turn = state().turns.current();
  std::future<Result<void>> signing_out =
      std::async(std::launch::async, [&] { return logout_command(app(), services()); });
  while (state().turns.current() == turn) std::this_thread::sleep_for(5ms);
  // Nothing ends while the test holds the slot, and no root starts without it.
  EXPECT_EQ(signing_out.wait_for(200ms), std::future_status::timeout);
  EXPECT_FALSE(is_mounted(default_root));
  slot.reset();

  ASSERT_EQ(signing_out.wait_for(kSessionPatience), std::future_status::ready);
  ASSERT_TRUE(signing_out.get());
  ASSERT_TRUE(loop_ended());
  EXPECT_EQ(session_user(), std::nullopt);
  EXPECT_FALSE(is_mounted(default_root));
  EXPECT_EQ(registered_at(*sign_in(kDemoUser, kDemoPassword)), std::nullopt);
  EXPECT_FALSE(fs::exists(state_db_path(kDemoUser).value()));
  EXPECT_TRUE(log_messages("connexion impossible").empty());
  EXPECT_TRUE(log_messages("déconnexion").empty());
}

TEST_F(SessionOverlap, ASignOutBeforeASignInSavedItsSettingsLeavesTheSignInStanding) {
  const fs::path root = environment().root() / "carte";
  hold("GET", "/v1/folders/{id}");
  std::future<Result<void>> signing_in = std::async(std::launch::async, [&] {
    return sign_in_from_the_card(kDemoUser, std::string(kDemoPassword), root);
  });
  ASSERT_TRUE(held());
  // The sign-in has not saved its settings yet: the sign-out finds nobody, and the sign-in's
  // turn, begun after it, is the current one: it opens its session.
  ASSERT_TRUE(logout_command(app(), services()));
  release();
  ASSERT_EQ(signing_in.wait_for(kSessionPatience), std::future_status::ready);
  ASSERT_TRUE(signing_in.get());
  EXPECT_EQ(session_user(), kDemoUser);
  EXPECT_TRUE(is_mounted(root));
}

// The same account signed in again at another root while its session runs: the registration
// moves only once the running engine has stopped and let its mount go. A watcher reads the
// registration meanwhile and notes what the old session was doing when it first saw it moved.
TEST_F(SessionOverlap, ASignInAtAnotherRootMovesTheRegistrationOnlyOnceTheOldEngineStopped) {
  const fs::path first = environment().root() / "premier";
  ASSERT_TRUE(sign_in_from_the_card(kDemoUser, std::string(kDemoPassword), first));
  std::weak_ptr<sync::SyncProvider> old_session = session_provider(state());
  ASSERT_FALSE(old_session.expired());
  const std::stop_token old_stop = old_session.lock()->stop_token();
  const std::string id = sync::sync_root_id(old_session.lock()->drive());
  const fs::path first_canonical = fs::canonical(first);
  ASSERT_TRUE(is_mounted(first));

  struct Seen {
    bool engine_stopped = false;
    bool mount_gone = false;
  };
  std::atomic<bool> watching = true;
  std::future<std::optional<Seen>> watcher = std::async(std::launch::async, [&] {
    while (watching) {
      auto info = cloudfiles::sync_root_info(id);
      if (info && (!*info || (*info)->registration.path != first_canonical)) {
        return std::optional<Seen>(
            Seen{.engine_stopped = old_stop.stop_requested(), .mount_gone = !is_mounted(first)});
      }
      std::this_thread::yield();
    }
    return std::optional<Seen>();
  });
  const fs::path second = environment().root() / "second";
  const Result<void> signed_in =
      sign_in_from_the_card(kDemoUser, std::string(kDemoPassword), second);
  watching = false;
  ASSERT_TRUE(signed_in) << signed_in.error().chain_text();
  const std::optional<Seen> seen = watcher.get();
  ASSERT_TRUE(seen) << "the registration never moved";
  EXPECT_TRUE(seen->engine_stopped);
  EXPECT_TRUE(seen->mount_gone);

  std::shared_ptr<sync::SyncProvider> running = session_provider(state());
  ASSERT_TRUE(running);
  EXPECT_EQ(registered_at(running->drive()), fs::canonical(second));
  EXPECT_TRUE(is_mounted(second));
  EXPECT_FALSE(is_mounted(first));
  EXPECT_TRUE(log_messages("connexion impossible").empty());
}

// The web page is asked for once a sign-in of another account began its turn, and gets the slot
// before that sign-in's opening: it copies the session the opening then replaces, and its
// deposit ends after the new session is stored. The browser gets the plain address, never the
// old account's hand-off.
TEST_F(SessionOverlap, AHandOffOfTheSessionASignInReplacedKeepsNothing) {
  ASSERT_TRUE(sign_in_from_the_card(kDemoUser, std::string(kDemoPassword),
                                    environment().root() / "premier"));
  hold("POST", "/v1/auth/handoff");
  std::optional<SessionSlot::Guard> slot = lock_session(state());
  const std::uint64_t turn = state().turns.current();
  std::future<Result<void>> signing_in = std::async(std::launch::async, [&] {
    return sign_in_from_the_card(kOtherUser, std::string(kOtherPassword),
                                 environment().root() / "autre");
  });
  while (state().turns.current() == turn) std::this_thread::sleep_for(5ms);

  testing::TestWorkers workers;
  std::promise<void> opened;
  open_web_later(app().shared_from_this(), std::make_shared<const SessionServices>(services()),
                 workers.work(), {}, [&] { opened.set_value(); });
  slot.reset();
  ASSERT_TRUE(held());
  ASSERT_EQ(signing_in.wait_for(kSessionPatience), std::future_status::ready);
  ASSERT_TRUE(signing_in.get());
  EXPECT_EQ(session_user(), kOtherUser);
  release();
  ASSERT_EQ(opened.get_future().wait_for(kSessionPatience), std::future_status::ready);
  EXPECT_EQ(opened_urls(), std::vector<std::string>{std::string(testing::kTestWebUrl) + "/"});
}

}  // namespace
}  // namespace velto::app
