// The sync control: pause and gate, exclusion lists, transfers and their byte counters.
#include "drive-fs/sync_control.h"

#include <gtest/gtest.h>

#include <thread>

#include "drive-fs/exclusions.h"

namespace velto::sync {
namespace {

using namespace std::chrono_literals;

// A true gate lets work run, so a new control starts open. The pattern checks pin the count and
// both ends of the list; a pattern swapped for another in the middle would not show here.
TEST(SyncControl, StartsRunningWithTheDefaultPatterns) {
  auto control = new_sync_control();
  EXPECT_TRUE(control->gate().get());
  EXPECT_EQ(control->current_pause(), std::nullopt);
  EXPECT_TRUE(control->transfers_snapshot().empty());
  EXPECT_EQ(control->uploaded_bytes(), 0u);
  EXPECT_EQ(control->downloaded_bytes(), 0u);
  const auto patterns = control->exclusion_patterns();
  ASSERT_EQ(patterns.size(), 32u);
  EXPECT_EQ(patterns.front(), "~$*");
  EXPECT_EQ(patterns.back(), "~BROMIUM");
}

TEST(SyncControl, TransferIdsGrowAndAreNeverGivenAgain) {
  auto control = new_sync_control();
  std::uint64_t first = 0;
  {
    // The guard dies with this inner scope, which ends transfer 1 before the next one begins. The
    // snapshot below therefore lists only 2 and 3, in the order of their ids.
    auto guard = control->begin_transfer("a.txt", TransferDirection::Upload, 10);
    first = guard.id();
  }
  auto second = control->begin_transfer("b.txt", TransferDirection::Download, 20);
  auto third = control->begin_transfer("c.txt", TransferDirection::Upload, 30);
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(second.id(), 2u);
  EXPECT_EQ(third.id(), 3u);
  EXPECT_EQ(
      control->transfers_snapshot(),
      (std::vector<Transfer>{{.id = 2, .name = "b.txt", .upload = false, .done = 0, .total = 20},
                             {.id = 3, .name = "c.txt", .upload = true, .done = 0, .total = 30}}));
}

// The counter grows by the rise since the last reported `done`, not since the highest one. Reports
// of 100, 40 and 120 add 100, 0 and 80, giving 180; measured from the highest value, the last step
// would add only 20.
TEST(SyncControl, ProgressAddsOnlyWhatGrew) {
  auto control = new_sync_control();
  auto guard = control->begin_transfer("gros.bin", TransferDirection::Upload, 200);
  struct Step {
    std::uint64_t done;
    std::uint64_t counter_after;
  };
  // A chunk sent again after a failure moves `done` back without taking bytes off the counter.
  for (const Step step : {Step{100, 100}, Step{40, 100}, Step{120, 180}}) {
    // The total of 250 replaces the 200 given at the start, so a transfer's size may be corrected
    // while it runs.
    control->update_transfer(guard, step.done, 250);
    EXPECT_EQ(control->uploaded_bytes(), step.counter_after) << step.done;
  }
  const auto snapshot = control->transfers_snapshot();
  ASSERT_EQ(snapshot.size(), 1u);
  EXPECT_EQ(snapshot[0].done, 120u);
  EXPECT_EQ(snapshot[0].total, 250u);
  EXPECT_EQ(control->downloaded_bytes(), 0u);
}

TEST(SyncControl, DirectionsCountApartAndAnEndedTransferIsLeftAlone) {
  auto control = new_sync_control();
  // A guard has a single owner and ends its transfer when destroyed; the shared pointer lets
  // several holders keep that one guard alive.
  auto upload = std::make_shared<TransferGuard>(
      control->begin_transfer("envoi", TransferDirection::Upload, 10));
  auto download = control->begin_transfer("reçu", TransferDirection::Download, 10);
  control->update_transfer(*upload, 7, 10);
  control->update_transfer(download, 3, 10);
  EXPECT_EQ(control->uploaded_bytes(), 7u);
  EXPECT_EQ(control->downloaded_bytes(), 3u);

  // A progress callback shares the guard: the transfer ends with the last holder.
  auto callback_copy = upload;
  upload.reset();
  EXPECT_EQ(control->transfers_snapshot().size(), 2u);
  const TransferGuard& guard = *callback_copy;
  // The id is copied out while the guard still exists: the reset on the next line destroys it and
  // leaves `guard` dangling.
  const std::uint64_t id = guard.id();
  callback_copy.reset();
  ASSERT_EQ(control->transfers_snapshot().size(), 1u);
  EXPECT_NE(control->transfers_snapshot()[0].id, id);

  // Moving a guard keeps one transfer; assigning over one ends the one it held.
  TransferGuard moved = std::move(download);
  // The last reported value travels with the move: going from 3 to 5 adds 2, so the counter reads
  // 5 and not 8.
  control->update_transfer(moved, 5, 10);
  EXPECT_EQ(control->downloaded_bytes(), 5u);
  moved = control->begin_transfer("autre", TransferDirection::Download, 1);
  ASSERT_EQ(control->transfers_snapshot().size(), 1u);
  EXPECT_EQ(control->transfers_snapshot()[0].name, "autre");
}

// The end is exclusive: a pause until second N is over once the clock reads N. Offset 0 is thus
// already expired, and offset 1 is the first that still pauses.
TEST(SyncControl, TimedPauseEndsAtItsSecond) {
  struct Case {
    const char* what;
    std::int64_t offset;  // from now, in seconds
    bool paused;
  };
  constexpr std::uint64_t kNow = 1'700'000'000;
  for (const Case c :
       {Case{"passé", -5, false}, Case{"à la seconde", 0, false}, Case{"à venir", 1, true}}) {
    auto control = new_sync_control([] { return kNow; });
    const auto until = static_cast<std::uint64_t>(static_cast<std::int64_t>(kNow) + c.offset);
    control->apply_pause(Pause::until_time(until));
    // This check must come before `is_paused`. Applying a timed pause closes the gate even when
    // its end has passed; it is the later read of the pause that finds it expired and opens the
    // gate again.
    EXPECT_FALSE(control->gate().get()) << c.what;
    EXPECT_EQ(control->is_paused(), c.paused) << c.what;
    EXPECT_EQ(control->gate().get(), !c.paused) << c.what;
    EXPECT_EQ(control->current_pause(),
              c.paused ? std::optional<Pause>(Pause::until_time(until)) : std::nullopt)
        << c.what;
  }
}

TEST(SyncControl, EveryApplyAndClearWakesWaiters) {
  auto control = new_sync_control();
  const auto observer = control->gate().observe();
  // With a zero timeout the wait only asks whether a change came since the last look, and consumes
  // it. That is why the last `woke()`, with nothing applied in between, is false.
  const auto woke = [&] { return observer.wait_for_change({}, 0ms) == WatchedBool::Wake::Changed; };
  control->apply_pause(Pause::manual());
  EXPECT_TRUE(woke());
  EXPECT_FALSE(observer.value());
  // The gate is already closed, so its value stays the same, yet waiters must still wake.
  control->apply_pause(Pause::manual());
  EXPECT_TRUE(woke());
  EXPECT_FALSE(observer.value());
  control->clear_pause();
  EXPECT_TRUE(woke());
  EXPECT_TRUE(observer.value());
  EXPECT_FALSE(woke());
  EXPECT_FALSE(control->is_paused());
}

TEST(SyncControl, ManualPauseAppliedWhileATimedOneEndsIsKept) {
  // Another thread applies a manual pause while `current_pause` looks at the clock for an
  // expired timed pause: the manual pause and the closed gate survive the read.
  std::shared_ptr<SyncControl> control;
  bool applied = false;
  // The clock captures `control` by reference, so the variable is declared first and assigned
  // afterwards. The flag limits the manual pause to one call of the clock.
  control = new_sync_control([&]() -> std::uint64_t {
    if (!applied) {
      applied = true;
      // The join makes the manual pause complete before the clock answers. A control that held,
      // while calling its clock, a lock that `apply_pause` needs would deadlock here.
      std::thread([&] { control->apply_pause(Pause::manual()); }).join();
    }
    // One second past the end of the timed pause below, so that pause counts as expired.
    return 2'000'000'000;
  });
  control->apply_pause(Pause::until_time(1'999'999'999));
  EXPECT_EQ(control->current_pause(), Pause::manual());
  EXPECT_TRUE(applied);
  EXPECT_FALSE(control->gate().get());
  EXPECT_TRUE(control->is_paused());
}

TEST(SyncControl, ExclusionsAreTrimmedAndKeptAsGiven) {
  auto control = new_sync_control();
  // Trimming covers Unicode spaces as well as ASCII ones, and entries left empty are dropped.
  // Patterns differing only in case both stay, and the space inside "a b" is kept.
  control->set_exclusions({" *.tmp ", "", "   ", "*.TMP", "\u00a0\u3000brouillon\u2003", "a b"});
  EXPECT_EQ(control->exclusion_patterns(),
            (std::vector<std::string>{"*.tmp", "*.TMP", "brouillon", "a b"}));
  // The pattern names no folder, yet it matches the last part of a path.
  EXPECT_TRUE(match_exclusion(*control, "docs\\brouillon"));

  // An empty list replaces the defaults and does not restore them: "~$budget.xlsx", which the
  // default "~$*" covers, is no longer excluded.
  control->set_exclusions({});
  EXPECT_TRUE(control->exclusion_patterns().empty());
  EXPECT_FALSE(match_exclusion(*control, "docs\\desktop.ini"));
  EXPECT_FALSE(match_exclusion(*control, "~$budget.xlsx"));
}

}  // namespace
}  // namespace velto::sync
