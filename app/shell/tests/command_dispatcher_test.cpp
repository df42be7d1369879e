// Quick commands on the calling thread, tasks on the workers, and what runs nothing.
#include "app/shell/command_dispatcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/webview/testing/recorded_call.h"

namespace velto::shell {
namespace {

using webview::Answer;
using webview::testing::error_answer;
using webview::testing::recorded_call;
using webview::testing::value_answer;

// The body notes the thread it runs on, and the answer is read with get(), which does not wait: an
// answer that arrived after dispatch_command had returned would fail here.
TEST(CommandDispatcherTest, QuickCommandsAnswerBeforeDispatchReturns) {
  // A default-constructed id names no thread, so the comparison at the end also fails if the body
  // never ran.
  std::thread::id ran_on;
  CommandDispatcher dispatcher({{.name = "pause",
                                 .runs = CommandRuns::MainThread,
                                 .body = [&](const CommandArgs&) -> Result<CommandAnswer> {
                                   ran_on = std::this_thread::get_id();
                                   // A null result is an answer of its own: the caller receives
                                   // JSON null, the same value as value_answer(nullptr).
                                   return nullptr;
                                 }}});
  auto recorded = recorded_call("pause", nlohmann::json::object());
  EXPECT_TRUE(dispatcher.dispatch_command(recorded.call));
  EXPECT_EQ(recorded.answer->get(), value_answer(nullptr));
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

// Two calls of one command meet at a latch inside their bodies. The latch opens only when both are
// running, so workers that took tasks one after the other would leave the test hanging rather than
// failing.
TEST(CommandDispatcherTest, TasksAnswerFromAWorkerAndRunSideBySide) {
  std::latch both_running(2);
  // Atomic because the body runs on two workers at the same time.
  std::atomic<int> on_caller = 0;
  const std::thread::id caller = std::this_thread::get_id();
  CommandBody body = [&](const CommandArgs&) -> Result<CommandAnswer> {
    if (std::this_thread::get_id() == caller) ++on_caller;
    both_running.arrive_and_wait();  // each waits for the other: they run at once
    return "done";
  };
  CommandDispatcher dispatcher({{.name = "get_state", .runs = CommandRuns::Task, .body = body}});
  auto first = recorded_call("get_state", nlohmann::json::object());
  auto second = recorded_call("get_state", nlohmann::json::object());
  // Neither body can finish before the second call is dispatched, so both dispatches have to
  // return while their work is still open.
  EXPECT_TRUE(dispatcher.dispatch_command(first.call));
  EXPECT_TRUE(dispatcher.dispatch_command(second.call));
  // wait() rather than get(): the answer comes from a worker at a moment this thread does not
  // control.
  EXPECT_EQ(first.answer->wait(), value_answer("done"));
  EXPECT_EQ(second.answer->wait(), value_answer("done"));
  // Read after both answers are in, so both bodies are past the line that counts.
  EXPECT_EQ(on_caller.load(), 0);
}

// Names are compared exactly: another case, a hyphen for the underscore, a trailing space and the
// empty name each miss the registered "get_state". A miss returns false and leaves the call
// intact, so that the caller can still answer it.
TEST(CommandDispatcherTest, UnknownNamesAreLeftToTheCallerAndNamesKeepTheirCase) {
  int runs = 0;
  CommandDispatcher dispatcher({{.name = "get_state",
                                 .runs = CommandRuns::MainThread,
                                 .body = [&](const CommandArgs&) -> Result<CommandAnswer> {
                                   ++runs;
                                   return nullptr;
                                 }}});
  for (const char* name : {"Get_state", "get-state", "get_state ", ""}) {
    auto recorded = recorded_call(name, nlohmann::json::object());
    EXPECT_FALSE(dispatcher.dispatch_command(recorded.call)) << name;
    // False promises more than "not run": the reply has not been used up, or the caller could no
    // longer answer.
    EXPECT_TRUE(recorded.call.reply.pending()) << name;
    // The reply is still owned here and is settled by hand. It is moved because rejecting uses it
    // up.
    std::move(recorded.call.reply).reject("left");
  }
  EXPECT_EQ(runs, 0);
}

// Arguments can fail at two stages. Arguments that are no object are refused before the body, for
// both kinds of command; a member of the wrong type is found by the body itself when it decodes
// it. The counter stays at 0 in both cases.
TEST(CommandDispatcherTest, BadArgumentsRunNothingAndAnswerTheDecodersText) {
  int runs = 0;
  CommandBody body = [&](const CommandArgs& args) -> Result<CommandAnswer> {
    // On a decoding error VELTO_TRY leaves the body with that error as its result, so the
    // increment below counts only calls whose arguments were good.
    std::optional<std::uint64_t> minutes = VELTO_TRY(args.optional_count("minutes"));
    ++runs;
    // Both branches are wrapped in json because the conditional needs one common type; an absent
    // count answers null.
    return minutes ? nlohmann::json(*minutes) : nlohmann::json(nullptr);
  };
  CommandDispatcher dispatcher({{.name = "pause", .runs = CommandRuns::MainThread, .body = body},
                                {.name = "later", .runs = CommandRuns::Task, .body = body}});
  auto not_object = recorded_call("pause", nlohmann::json::array({30}));
  EXPECT_TRUE(dispatcher.dispatch_command(not_object.call));
  EXPECT_EQ(not_object.answer->get(),
            error_answer("invalid args for command `pause`: expected an object"));
  // The number 5 is no object either. The answer is awaited, so the check holds whichever thread
  // refuses the call.
  auto task = recorded_call("later", 5);
  EXPECT_TRUE(dispatcher.dispatch_command(task.call));
  EXPECT_EQ(task.answer->wait(),
            error_answer("invalid args for command `later`: expected an object"));
  // An object this time, so the call reaches the body, and optional_count refuses the string "30"
  // instead of converting it. The body passes only the member's name; the command's name in the
  // error comes from the arguments.
  auto mistyped = recorded_call("pause", {{"minutes", "30"}});
  EXPECT_TRUE(dispatcher.dispatch_command(mistyped.call));
  EXPECT_EQ(mistyped.answer->get(),
            error_answer("invalid args `minutes` for command `pause`: invalid type: a string, "
                         "expected a non-negative integer or null"));
  EXPECT_EQ(runs, 0);
}

// The dispatcher is destroyed while its workers are blocked inside bodies and more calls are
// queued behind them. Running calls must finish with their value, queued ones may run or be
// rejected, and none may be left without an answer or get two.
TEST(CommandDispatcherTest, EveryTaskIsAnsweredOnceWhenItGoes) {
  std::latch release(1);
  std::latch started(kCommandWorkers);
  // Held by pointer so that the test picks the moment of destruction. The vector's type is spelled
  // out because make_unique cannot deduce it from a braced list.
  auto dispatcher = std::make_unique<CommandDispatcher>(
      std::vector<CommandSpec>{{.name = "block",
                                .runs = CommandRuns::Task,
                                .body = [&](const CommandArgs&) -> Result<CommandAnswer> {
                                  started.count_down();
                                  release.wait();
                                  return 1;
                                }}});
  std::vector<webview::testing::RecordedCall> calls;
  // Three calls more than there are workers, so some are sure to be queued.
  for (std::size_t i = 0; i < kCommandWorkers + 3; ++i) {
    calls.push_back(recorded_call("block", nlohmann::json::object()));
    EXPECT_TRUE(dispatcher->dispatch_command(calls.back().call));
  }
  started.wait();  // every worker holds one of the first calls; the last three wait in the queue

  // Whether a queued call still runs or is dropped depends on which comes first, the release or
  // the end; either way it is answered, once.
  std::thread going([&] { dispatcher.reset(); });
  // Released from this thread while the other destroys the dispatcher. A destructor that waits for
  // running bodies would block whoever calls it, and on this thread the release would then never
  // be reached.
  release.count_down();
  going.join();
  for (std::size_t i = 0; i < calls.size(); ++i) {
    // get() is enough: once the destruction has been joined, the answers must already be there.
    std::optional<Answer> answer = calls[i].answer->get();
    ASSERT_TRUE(answer.has_value()) << i;
    EXPECT_EQ(calls[i].answer->count(), 1) << i;
    // These calls were already inside their bodies, so they run to the end and answer 1. Only the
    // calls behind them may be rejected.
    if (i < kCommandWorkers) {
      EXPECT_EQ(*answer, value_answer(1)) << i;
    } else {
      EXPECT_TRUE(*answer == value_answer(1) || *answer == error_answer("background task failed"))
          << i;
    }
  }
}

// Calls of a WithSlot command wait for the slot without occupying a worker. With the slot held,
// many of them pile up, and a plain task must still be served.
TEST(CommandDispatcherTest, CallsWaitingForTheSlotHoldNoWorker) {
  // Declared before the dispatcher, whose command keeps a pointer to it, so it is destroyed after
  // the dispatcher.
  app::SessionSlot slot;
  std::atomic<int> held_runs = 0;
  CommandDispatcher dispatcher(
      {{.name = "get_state",
        .runs = CommandRuns::WithSlot,
        .slot = &slot,
        .slot_body = [&](const CommandArgs&,
                         app::SessionSlot::Guard held) -> Result<CommandAnswer> {
          ++held_runs;
          EXPECT_FALSE(slot.try_lock());  // the body holds the permit
          // The permit is given back here, ahead of the return, so the next waiting call can
          // already start.
          held.release();
          return "état";
        }},
       {.name = "open_web",
        .runs = CommandRuns::Task,
        .body = [](const CommandArgs&) -> Result<CommandAnswer> { return nullptr; }}});

  // A long sign-out holds the slot: far more calls than workers pile up behind it.
  std::optional<app::SessionSlot::Guard> sign_out = slot.lock();
  ASSERT_TRUE(sign_out);
  std::vector<webview::testing::RecordedCall> waiting;
  // Four times as many calls as workers: if a waiting call took a worker, none would be left for
  // "open_web" below.
  for (std::size_t i = 0; i < 4 * kCommandWorkers; ++i) {
    waiting.push_back(recorded_call("get_state", nlohmann::json::object()));
    EXPECT_TRUE(dispatcher.dispatch_command(waiting.back().call));
  }
  // Arguments that are no object are refused at once, without a wait.
  auto refused = recorded_call("get_state", nlohmann::json::array());
  EXPECT_TRUE(dispatcher.dispatch_command(refused.call));
  // Read without waiting and while the slot is still held: the check of the arguments comes before
  // the wait for the slot.
  EXPECT_EQ(refused.answer->get(),
            error_answer("invalid args for command `get_state`: expected an object"));
  // A task of another kind still finds a worker.
  auto other = recorded_call("open_web", nlohmann::json::object());
  EXPECT_TRUE(dispatcher.dispatch_command(other.call));
  EXPECT_EQ(other.answer->wait(), value_answer(nullptr));
  // The slot has been held all along, so no waiting body may have started by now.
  EXPECT_EQ(held_runs.load(), 0);

  // Giving up this permit sets the chain going: each body gets the permit, counts itself and
  // releases it for the next.
  sign_out.reset();
  for (auto& call : waiting) EXPECT_EQ(call.answer->wait(), value_answer("état"));
  EXPECT_EQ(held_runs.load(), static_cast<int>(waiting.size()));
  EXPECT_TRUE(slot.try_lock());  // given back after the last
}

// The dispatcher goes while three calls wait for a slot that is still held. They must be rejected,
// and the permit, once freed, must not get lost with waiters that no longer exist.
TEST(CommandDispatcherTest, CallsStillWaitingForTheSlotWhenItGoesAreRejectedAndPassThePermitOn) {
  app::SessionSlot slot;
  std::optional<app::SessionSlot::Guard> held = slot.lock();
  auto dispatcher = std::make_unique<CommandDispatcher>(std::vector<CommandSpec>{
      {.name = "list",
       .runs = CommandRuns::WithSlot,
       .slot = &slot,
       .slot_body = [](const CommandArgs&, app::SessionSlot::Guard) -> Result<CommandAnswer> {
         return "jamais";
       }}});
  std::vector<webview::testing::RecordedCall> calls;
  for (int i = 0; i < 3; ++i) {
    calls.push_back(recorded_call("list", nlohmann::json::object()));
    EXPECT_TRUE(dispatcher->dispatch_command(calls.back().call));
  }
  // The order matters: with the slot still held here, no body can have started, so every call has
  // to be rejected. Freeing the slot first would let some of them run.
  dispatcher.reset();
  held.reset();
  for (auto& call : calls) {
    EXPECT_EQ(call.answer->wait(), error_answer("background task failed"));
    EXPECT_EQ(call.answer->count(), 1);
  }
  // Fails if the permit released above went to one of the dropped calls and was never passed on.
  EXPECT_TRUE(slot.try_lock());
}

// A command answered later hands its work on: its part under the slot runs on the slot's worker
// once the slot is free, while every task worker is busy elsewhere, and its other part on a
// task worker. Work still to run when the dispatcher goes is dropped, and its call rejected.
TEST(CommandDispatcherTest, LaterCommandsGoOnWhereTheirWorkIsHandedOn) {
  app::SessionSlot slot;
  std::latch release(1);
  // One count for each worker: when the wait on it returns, every task worker sits in a "busy"
  // body and stays there until the release.
  std::latch busy(kCommandWorkers);
  std::atomic<int> under_slot = 0;
  auto dispatcher = std::make_unique<CommandDispatcher>(std::vector<CommandSpec>{
      {.name = "busy",
       .runs = CommandRuns::Task,
       .body = [&](const CommandArgs&) -> Result<CommandAnswer> {
         busy.count_down();
         release.wait();
         return nullptr;
       }},
      {.name = "sign_out",
       .runs = CommandRuns::Later,
       .later_body = [&](CommandArgs&, CommandReply reply, const app::LaterWork& work) {
         // The reply moves along from closure to closure, so exactly one of them owns it at a
         // time; the lambdas are mutable because sending moves it out. The work handle is captured
         // by value, since the callback may run after this body has returned and its reference
         // parameter is gone.
         slot.when_free([&, reply = std::move(reply), work](app::SessionSlot::Guard held) mutable {
           // The guard moves into the handed-on work, so the slot stays held without a gap until
           // that work releases it.
           work.holding_slot([&, reply = std::move(reply), work, held = std::move(held)]() mutable {
             ++under_slot;
             // Released before the rest is handed on: the next sign-out can take the slot although
             // this one's answer still has to wait for a task worker.
             held.release();
             work.other([reply = std::move(reply)]() mutable { std::move(reply).send("fait"); });
           });
         });
       }}});
  std::vector<webview::testing::RecordedCall> workers_busy;
  for (std::size_t i = 0; i < kCommandWorkers; ++i) {
    workers_busy.push_back(recorded_call("busy", nlohmann::json::object()));
    EXPECT_TRUE(dispatcher->dispatch_command(workers_busy.back().call));
  }
  busy.wait();

  std::optional<app::SessionSlot::Guard> held = slot.lock();
  std::vector<webview::testing::RecordedCall> signing_out;
  for (int i = 0; i < 3; ++i) {
    signing_out.push_back(recorded_call("sign_out", nlohmann::json::object()));
    EXPECT_TRUE(dispatcher->dispatch_command(signing_out.back().call));
  }
  EXPECT_EQ(under_slot.load(), 0);
  held.reset();
  // Each held the slot in turn on the slot's worker; their answers wait for a task worker.
  std::optional<app::SessionSlot::Guard> after;
  while (!(after = slot.try_lock())) std::this_thread::yield();
  EXPECT_EQ(under_slot.load(), 3);
  after.reset();
  // The slot is free and all three have run under it, but their replies sit in work queued for
  // task workers that are still blocked.
  for (const auto& call : signing_out) EXPECT_FALSE(call.answer->get());

  release.count_down();
  for (const auto& call : signing_out) EXPECT_EQ(call.answer->wait(), value_answer("fait"));

  // The slot held again: what waits for it when the dispatcher goes never runs.
  held = slot.lock();
  auto dropped = recorded_call("sign_out", nlohmann::json::object());
  EXPECT_TRUE(dispatcher->dispatch_command(dropped.call));
  // Destroyed before the slot is freed, so the part under the slot cannot start first; the count
  // below therefore stays at 3.
  dispatcher.reset();
  held.reset();
  EXPECT_EQ(dropped.answer->wait(), error_answer("background task failed"));
  EXPECT_EQ(under_slot.load(), 3);
  EXPECT_TRUE(slot.try_lock());
}

}  // namespace
}  // namespace velto::shell
