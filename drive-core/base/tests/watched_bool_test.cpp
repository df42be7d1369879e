/*
 * Exercises how observers learn of changes, timeouts, stop requests and the owner's destruction,
 * with threads left to race instead of sleeping. An observer keeps a change pending until a wait
 * takes it, so observers are made before the change they must report, and it does not matter which
 * thread runs first. Threads are joined before the results they produce are read.
 */
#include "drive-core/base/watched_bool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace velto {
namespace {

using namespace std::chrono_literals;
using Wake = WatchedBool::Wake;

TEST(WatchedBool, ObserverStartsFromTheCurrentValueAndSeesOnlyLaterChanges) {
  WatchedBool gate(true);
  gate.set(false);
  auto observer = gate.observe();
  EXPECT_FALSE(observer.value());
  // The change made before the observer existed is not "next".
  EXPECT_EQ(observer.wait_for_change({}, 0ms), Wake::TimedOut);
  gate.set(true);
  // A zero timeout turns the wait into a poll: a pending change is reported, otherwise it times
  // out at once.
  EXPECT_EQ(observer.wait_for_change({}, 0ms), Wake::Changed);
  EXPECT_TRUE(observer.value());
  // That change is now seen.
  EXPECT_EQ(observer.wait_for_change({}, 0ms), Wake::TimedOut);
}

TEST(WatchedBool, SettingTheSameValueStillWakesEveryObserver) {
  WatchedBool gate(true);
  std::vector<WatchedBool::Observer> observers;
  for (int i = 0; i < 4; ++i) observers.push_back(gate.observe());
  std::atomic<int> woken{0};
  std::vector<std::jthread> threads;
  // The observers all exist before the first thread starts: the lambdas hold references into the
  // vector, which growth could invalidate, and a thread that starts after the set still finds the
  // change unseen.
  for (auto& o : observers) {
    threads.emplace_back([&o, &woken] {
      if (o.wait_for_change({}) == Wake::Changed) ++woken;
    });
  }
  gate.set(true);
  threads.clear();  // joins
  EXPECT_EQ(woken.load(), 4);
}

TEST(WatchedBool, StopTokenEndsAWait) {
  WatchedBool gate(false);
  auto observer = gate.observe();
  std::stop_source stop;
  std::jthread stopper([&] { stop.request_stop(); });
  EXPECT_EQ(observer.wait_for_change(stop.get_token()), Wake::Stopped);
}

TEST(WatchedBool, OwnerGoneIsToldToWaitingAndLaterObservers) {
  auto gate = std::make_unique<WatchedBool>(false);
  auto observer = gate->observe();
  // A separate observer, so the main thread does not share one with the waiter, whose wait updates
  // what it has seen.
  auto later = observer.fresh();
  EXPECT_FALSE(later.owner_gone());
  std::jthread waiter([&] { EXPECT_EQ(observer.wait_for_change({}), Wake::OwnerGone); });
  gate.reset();  // whether the waiter blocks before or after this, it hears the same
  waiter.join();
  EXPECT_EQ(later.wait_for_change({}, 1h), Wake::OwnerGone);
  EXPECT_FALSE(later.value());
  EXPECT_TRUE(later.owner_gone());
  EXPECT_TRUE(later.fresh().owner_gone());
}

TEST(WatchedBool, AChangeMadeJustBeforeTheOwnerLeavesIsStillReported) {
  auto gate = std::make_unique<WatchedBool>(false);
  auto observer = gate->observe();
  gate->set(true);
  gate.reset();
  // The pending change comes first; only the next wait reports the missing owner.
  EXPECT_EQ(observer.wait_for_change({}), Wake::Changed);
  EXPECT_TRUE(observer.value());
  EXPECT_EQ(observer.wait_for_change({}), Wake::OwnerGone);
}

TEST(WatchedBool, WaitUntilTrueEndsOnTrueOnAGoneOwnerOrOnStop) {
  auto open = std::make_unique<WatchedBool>(true);
  EXPECT_TRUE(wait_until_true(open->observe()));  // already true: at once

  auto closed = std::make_unique<WatchedBool>(false);
  const WatchedBool::Observer observer = closed->observe();
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(wait_until_true(observer, stop.get_token()));

  std::jthread opener([&] { closed->set(true); });
  EXPECT_TRUE(wait_until_true(observer));
  // Joined first because the opener uses the pointer that the destroyer resets.
  opener.join();
  closed->set(false);
  std::jthread destroyer([&] { closed.reset(); });
  EXPECT_TRUE(wait_until_true(observer));  // the owner went while the value was false
}

}  // namespace
}  // namespace velto
