// The engine's inbox, the watcher's translation of events into commands, and the engine's
// thread as the running session owns it.
#include "drive-fs/engine_interface.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "drive-core/base/testing/scratch_folder.h"
#include "drive-fs/sync_provider.h"

namespace velto::sync {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Outcome = Receiver::Outcome;
// Long enough never to be reached when things work.
constexpr auto kPatience = std::chrono::seconds(20);

// Worked out at each call, so every wait in a loop gets the full patience instead of sharing one
// deadline.
auto later() { return std::chrono::steady_clock::now() + kPatience; }
// A deadline that has passed by the time the receiver looks at it: the call takes what is queued
// and does not wait.
auto already() { return std::chrono::steady_clock::now(); }

TEST(Inbox, CommandsArriveInOrderFromEverySender) {
  auto [sender, receiver] = make_inbox();
  Sender copy = sender;
  EXPECT_TRUE(sender.send(command::LocalEvent{"/r/a"}));
  EXPECT_TRUE(copy.send(command::SyncNow{}));
  // Started after the first two sends have returned, so this command can only be third in the
  // queue.
  std::thread other(
      [copy] { EXPECT_TRUE(copy.send(command::SetDefaultRule{state::Rule::Local})); });
  other.join();
  const std::vector<SyncCommand> expected = {command::LocalEvent{"/r/a"}, command::SyncNow{},
                                             command::SetDefaultRule{state::Rule::Local}};
  for (const auto& command : expected) {
    auto received = receiver.receive_until(later());
    ASSERT_EQ(received.outcome, Outcome::Command);
    EXPECT_EQ(received.command, command);
  }
  // The queue is empty but `sender` and `copy` still exist, so the outcome is TimedOut and not
  // Closed.
  EXPECT_EQ(receiver.receive_until(already()).outcome, Outcome::TimedOut);
}

TEST(Inbox, ClosedOnceTheLastSenderIsGoneAndTheQueueIsEmpty) {
  auto inbox = make_inbox();
  // This second sender keeps the inbox open after the first one is destroyed below.
  std::optional<Sender> copy = inbox.sender;
  EXPECT_TRUE(inbox.sender.send(command::Rescan{}));
  { Sender gone = std::move(inbox.sender); }
  // A command outlives the sender that queued it.
  EXPECT_EQ(inbox.receiver.receive_until(already()).outcome, Outcome::Command);
  EXPECT_EQ(inbox.receiver.receive_until(already()).outcome, Outcome::TimedOut);
  // The receiver waiting on the last sender is told when it goes.
  std::thread drop([&] { copy.reset(); });
  // The reset may come before or during this wait; both orders must give Closed.
  EXPECT_EQ(inbox.receiver.receive_until(later()).outcome, Outcome::Closed);
  drop.join();
}

TEST(Inbox, ACommandToAnEndedReceiverIsDropped) {
  auto inbox = make_inbox();
  { Receiver ended = std::move(inbox.receiver); }
  EXPECT_FALSE(inbox.sender.send(command::SyncNow{}));
}

TEST(Inbox, AStopEndsTheWait) {
  auto inbox = make_inbox();
  std::stop_source stop;
  std::thread stopper([&] { stop.request_stop(); });
  // The deadline is an hour away, so a prompt return can only come from the stop, whether it was
  // requested before the wait began or during it.
  EXPECT_EQ(
      inbox.receiver.receive_until(std::chrono::steady_clock::now() + 1h, stop.get_token()).outcome,
      Outcome::Stopped);
  stopper.join();
}

// Five events give four commands: one for the created path, one for each of the two modified
// paths, none for the removed path, and a single Rescan for the last two events together.
TEST(WatchEvents, BecomeCommands) {
  using cloudfiles::WatchEventKind;
  auto [sender, receiver] = make_inbox();
  watch_event_handler(sender, {.kind = WatchEventKind::Created, .paths = {"/r/a"}, .error = {}});
  watch_event_handler(
      sender, {.kind = WatchEventKind::Modified, .paths = {"/r/old", "/r/new"}, .error = {}});
  watch_event_handler(sender, {.kind = WatchEventKind::Removed, .paths = {"/r/gone"}, .error = {}});
  watch_event_handler(sender, {.kind = WatchEventKind::Error, .paths = {}, .error = "perdu"});
  watch_event_handler(sender, {.kind = WatchEventKind::Overflow, .paths = {}, .error = {}});
  std::vector<SyncCommand> received;
  // The handler has already queued its commands on this thread, so draining without waiting is
  // enough; `sender` is still alive, and the loop ends on TimedOut.
  for (;;) {
    auto next = receiver.receive_until(already());
    if (next.outcome != Outcome::Command) break;
    received.push_back(*next.command);
  }
  EXPECT_EQ(received,
            (std::vector<SyncCommand>{command::LocalEvent{"/r/a"}, command::LocalEvent{"/r/old"},
                                      command::LocalEvent{"/r/new"}, command::Rescan{}}));
}

// A provider over a fresh database, and a stand-in engine that waits on the inbox.
class EngineThread : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = state::open_state_db(scratch_.file("state.db"));
    ASSERT_TRUE(db) << db.error().chain_text();
    auto inbox = make_inbox();
    // Held in an optional so that a test can hand the receiver to the engine or destroy it early.
    receiver_.emplace(std::move(inbox.receiver));
    provider_ = new_sync_provider({.root = scratch_.path(),
                                   .drive = nullptr,
                                   .db = std::move(*db),
                                   .inbox = std::move(inbox.sender),
                                   .log_sink = {},
                                   .status_sink = {},
                                   .control = new_sync_control()});
  }

  // The engine holds the provider and the receiver; it reports each command it gets, and
  // returns when the inbox closes or the provider's stop is requested.
  EngineTask spawn_engine() {
    // The lambda shares the provider but takes the receiver away from the fixture, so this can be
    // called once per test, and while `provider_` is still set.
    return EngineTask::spawn([this, provider = provider_,
                              receiver = std::move(*receiver_)]() mutable {
      for (;;) {
        // The provider held by the lambda was itself given a sender, so the inbox does not close
        // while the engine waits; the stop token is what cuts the hour short.
        auto next =
            receiver.receive_until(std::chrono::steady_clock::now() + 1h, provider->stop_token());
        if (next.outcome != Outcome::Command) break;
        std::lock_guard lock(mutex_);
        received_.push_back(std::move(*next.command));
        arrived_.notify_all();
      }
      // The lambda's last use of the fixture: once this is set, the test may end and destroy the
      // members.
      ended_.set_value();
    });
  }

  // Waits for at least `count` commands. The predicate is checked first, so commands that came
  // before the call count too; false means the patience ran out.
  bool received(std::size_t count) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, kPatience, [&] { return received_.size() >= count; });
  }

  // Declared first and so destroyed last: the folder outlasts the provider, which owns the
  // database opened inside it.
  velto::testing::ScratchFolder scratch_;
  std::shared_ptr<SyncProvider> provider_;
  std::optional<Receiver> receiver_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<SyncCommand> received_;
  std::promise<void> ended_;
};

TEST_F(EngineThread, StopEndsALongWaitAndReleasesTheParts) {
  auto watcher = start_file_watcher(scratch_.path(), provider_->inbox());
  ASSERT_TRUE(watcher) << watcher.error().chain_text();
  EngineTask engine = spawn_engine();
  ActiveSession session{.connection = nullptr,
                        .watcher = std::move(*watcher),
                        .provider = provider_,
                        .engine = std::move(engine)};
  // The weak pointer watches the provider without keeping it alive. The fixture's own reference is
  // dropped next, otherwise `expired()` could not become true.
  std::weak_ptr<SyncProvider> provider = provider_;
  provider_.reset();
  send_command(session, command::SyncNow{});
  // Shows that the engine is in its loop before the stop is asked for.
  ASSERT_TRUE(received(1));

  stop_engine(std::move(session));
  // The engine returned (its hour-long wait cut short) and nothing holds the provider any more:
  // neither the session, nor the engine, nor the watcher's handler.
  EXPECT_EQ(ended_.get_future().wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(provider.expired());
}

TEST_F(EngineThread, DroppedSessionLeavesTheEngineRunning) {
  // Taken before the engine starts, since a promise gives out its future once.
  auto ended = ended_.get_future();
  // The fixture's pointer is moved into the session below; this one still reaches the inbox and
  // the stop afterwards.
  const std::shared_ptr<SyncProvider> kept = provider_;
  {
    // Spawned before `provider_` is moved from, because the lambda copies that pointer.
    EngineTask engine = spawn_engine();
    ActiveSession session{.connection = nullptr,
                          .watcher = nullptr,
                          .provider = std::move(provider_),
                          .engine = std::move(engine)};
  }
  ASSERT_TRUE(kept->inbox().send(command::Rescan{}));
  ASSERT_TRUE(received(1));
  EXPECT_EQ(ended.wait_for(0s), std::future_status::timeout);
  // The engine uses the fixture's members through `this`, so it has to end before the test
  // returns.
  kept->request_stop();
  EXPECT_EQ(ended.wait_for(kPatience), std::future_status::ready);
}

TEST_F(EngineThread, ACommandToAnEndedEngineIsDropped) {
  receiver_.reset();  // the engine ended: its receiving end is gone
  ActiveSession session{
      .connection = nullptr, .watcher = nullptr, .provider = provider_, .engine = EngineTask()};
  // The session call gives no result to check, so the direct send below shows that the command is
  // refused.
  send_command(session, command::SyncNow{});
  EXPECT_FALSE(provider_->inbox().send(command::SyncNow{}));
  // Stopping must also cope with a session that has no connection, no watcher and no engine
  // thread.
  stop_engine(std::move(session));
}

TEST(EngineTaskDeath, AnExceptionInTheEngineEndsTheProgram) {
  // This style runs the test program again for the child instead of continuing from a bare fork,
  // which matters because the statement starts a thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto task = EngineTask::spawn([] { throw std::runtime_error("cassé"); });
        task.join();
      },
      "exception dans la tâche de synchronisation : cassé");
}

}  // namespace
}  // namespace velto::sync
