// The application state at start, the session slot and the settings changed under their lock.
#include "app/app_state.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "app/folders.h"
#include "app/testing/manual_clock.h"
#include "app/testing/recording_app_handle.h"
#include "app/testing/scratch_environment.h"
#include "drive-core/base/testing/scratch_folder.h"
#include "drive-fs/exclusions.h"
#include "drive-fs/sync_provider.h"
#include "drive-fs/testing/sync_fixture.h"

namespace velto::app {
namespace {

using namespace std::chrono_literals;
using sync::Pause;
using testing::ManualClock;
using testing::RecordingAppHandle;
using testing::ScratchEnvironment;

// The result is a copy, so it can be compared by == with the vector exclusion_patterns() gives.
// Its begin and end come from two separate calls, which is right only as long as
// default_exclusions() refers to one lasting list each time.
std::vector<std::string> defaults() {
  return {sync::default_exclusions().begin(), sync::default_exclusions().end()};
}

// Three states share one clock, which moves on during the test. Settings without exclusions give
// the default patterns, while an empty list stays empty and excludes nothing.
TEST(AppState, StartsFromTheSettings) {
  auto clock = std::make_shared<ManualClock>(1000);
  auto plain = new_app_state({}, clock);
  EXPECT_EQ(plain->control->exclusion_patterns(), defaults());
  EXPECT_EQ(plain->control->current_pause(), std::nullopt);
  EXPECT_EQ(plain->status.copy(), StatusPair{});
  EXPECT_TRUE(plain->logs.copy().empty());
  EXPECT_EQ(plain->account.copy(), std::nullopt);
  EXPECT_EQ(plain->rates.copy(), (Rates{0.0, 0.0}));
  EXPECT_EQ(plain->update.copy(), "");
  // value() throws when the slot is held, so this checks both that the slot is free and that no
  // session is in it. The lock is a temporary and is released at the end of the statement.
  EXPECT_FALSE(plain->session.try_lock().value()->has_value());

  // The pause ends at 1060 and the clock starts at 1000, so advancing by 60 s lands exactly on the
  // end, where the pause already counts as over.
  const Config settings{.username = "demo",
                        .root = std::nullopt,
                        .exclusions = std::vector<std::string>{},
                        .pause = Pause::until_time(1060)};
  auto state = new_app_state(settings, clock);
  EXPECT_EQ(state->config.copy(), settings);
  EXPECT_TRUE(state->control->exclusion_patterns().empty());  // [] is a list
  EXPECT_EQ(state->control->current_pause(), Pause::until_time(1060));
  clock->advance(60s);  // the stored pause ends by the state's clock
  EXPECT_EQ(state->control->current_pause(), std::nullopt);

  // The shared clock stands at 1060 by now, long after this pause's end at 5.
  auto past = new_app_state(
      {.username = {}, .root = {}, .exclusions = {}, .pause = Pause::until_time(5)}, clock);
  EXPECT_FALSE(past->control->is_paused());  // applied, and over at the first read
  EXPECT_TRUE(past->control->gate().get());
}

// Three threads ask for the slot in a fixed order: the holder has it first, the stopped waiter
// must leave without it, and the last one must get it after the release.
TEST(SessionSlot, AStoppedWaiterGivesUpWhileAnotherHoldsTheSlotAcrossAWait) {
  auto state = new_app_state({}, std::make_shared<ManualClock>());
  std::promise<void> holding, finish;
  auto holder = std::async(std::launch::async, [&] {
    auto slot = lock_session(*state);
    holding.set_value();
    finish.get_future().wait();  // a blocking call made with the slot held
  });
  // Without this wait the waiter below could reach the free slot before the holder, and would then
  // come back with a lock.
  holding.get_future().wait();

  std::stop_source stop;
  auto waiter =
      std::async(std::launch::async, [&] { return lock_session(*state, stop.get_token()); });
  // The stop may come before or during the waiter's wait; both must end with no lock. Its result
  // is read before the holder is let go, or the release could hand it the slot.
  stop.request_stop();
  EXPECT_FALSE(waiter.get().has_value());
  EXPECT_FALSE(state->session.try_lock());  // still the holder's

  // This caller has no stop token, so it returns only once it has the slot. The lock it gets is
  // dropped at the end of its lambda, which leaves the slot free for the try_lock below.
  auto next = std::async(std::launch::async, [&] { return lock_session(*state).has_value(); });
  finish.set_value();
  holder.get();
  EXPECT_TRUE(next.get());  // the next waiter gets it once it is released
  EXPECT_TRUE(state->session.try_lock());
}

TEST(SessionSlot, TheDriveIsCopiedOutAndTheSlotFreed) {
  ScratchEnvironment environment;
  auto state = new_app_state({}, std::make_shared<ManualClock>());
  EXPECT_EQ(session_drive(*state), nullptr);  // no session

  // A session needs a provider to lead to a drive; connection, watcher and engine stay empty
  // below, because session_drive finds the drive through the provider alone.
  sync::testing::ServiceDrive service;
  ASSERT_TRUE(service.drive());
  velto::testing::ScratchFolder scratch;
  auto db = state::open_state_db(scratch.file("state.db"));
  ASSERT_TRUE(db) << db.error().chain_text();
  auto provider = sync::new_sync_provider({.root = scratch.path() / "racine",
                                           .drive = service.drive(),
                                           .db = std::move(*db),
                                           .inbox = sync::make_inbox().sender,
                                           .log_sink = {},
                                           .status_sink = {},
                                           .control = state->control});
  {
    // The inner block gives the lock back before session_drive asks for the slot; with the lock
    // still held, that call would wait on its own thread for ever. The first star opens the lock,
    // the second reaches the optional session it guards.
    auto slot = lock_session(*state);
    ASSERT_TRUE(slot);
    **slot = sync::ActiveSession{
        .connection = nullptr, .watcher = nullptr, .provider = provider, .engine = {}};
  }
  EXPECT_EQ(session_drive(*state), service.drive());
  EXPECT_TRUE(state->session.try_lock());  // released before it returned

  // While another holds the slot, a stopped caller gets nothing.
  auto held = state->session.try_lock();
  // The token is stopped beforehand because this same thread holds the slot and could never
  // release it during the call. A null drive thus means either no session or no slot.
  std::stop_source stop;
  stop.request_stop();
  EXPECT_EQ(session_drive(*state, stop.get_token()), nullptr);
}

TEST(AppState, SettingsChangeUnderTheirLockAndStayWhenTheSaveFails) {
  ScratchEnvironment environment;
  auto state = new_app_state({}, std::make_shared<ManualClock>());
  ASSERT_TRUE(change_config(*state, [](Config& c) { c.username = "demo"; }));
  EXPECT_EQ(load_config().username, "demo");

  // A regular file as the configuration folder makes every attempt to create something below it
  // fail, whatever rights the test runs with.
  const auto file = environment.root() / "fichier";
  std::ofstream(file) << "x";
  environment.set("XDG_CONFIG_HOME", file.string());
  // The change reaches memory before the save is tried and is not taken back on failure, so the
  // running program keeps the pause although the file does not have it.
  auto saved = change_config(*state, [](Config& c) { c.pause = Pause::manual(); });
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "Not a directory");
  EXPECT_EQ(state->config.copy().pause, Pause::manual());  // kept in memory
}

TEST(RecordingAppHandle, SpawnedTasksAreStoppedWhenTheHandleGoes) {
  auto app = RecordingAppHandle::make();
  std::promise<void> started;
  std::atomic<bool> stopped{false};
  // The task refers to locals declared after the handle, which are destroyed before it.
  // stop_tasks() must therefore have ended the task before the test returns.
  app->spawn("attente", [&](std::stop_token stop) {
    started.set_value();
    // Nobody advances the manual clock, so only the stop can end this hour; false tells it from a
    // sleep that ran to its end.
    EXPECT_FALSE(app->clock().sleep_for(1h, stop));
    stopped = true;
  });
  std::promise<std::string> name;
  app->spawn("un nom bien trop long pour le système", [&](std::stop_token) {
    // Linux keeps 15 bytes of a thread name plus the final zero, so "un nom bien trop…" loses
    // everything from its 16th byte, the "p".
    char buffer[32] = {};
    ::pthread_getname_np(::pthread_self(), buffer, sizeof buffer);
    name.set_value(buffer);
  });
  EXPECT_EQ(name.get_future().get(), "un nom bien tro");  // the first 15 bytes
  started.get_future().wait();
  app->stop_tasks();
  EXPECT_TRUE(stopped);
  // A plain bool is enough here, since stop_tasks() waits for the task before the value is read. A
  // task spawned after a stop still runs, but finds its token already stopped.
  bool ran_stopped = false;
  app->spawn("tard", [&](std::stop_token stop) { ran_stopped = stop.stop_requested(); });
  app->stop_tasks();
  EXPECT_TRUE(ran_stopped);
}

}  // namespace
}  // namespace velto::app
