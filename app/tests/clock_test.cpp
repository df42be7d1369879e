// The clock's local time of day, the time zone it follows, and sleeps that a stop ends.
#include "app/clock.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "app/testing/manual_clock.h"
#include "app/testing/scratch_environment.h"

namespace velto::app {
namespace {

using namespace std::chrono_literals;
using testing::ManualClock;
using testing::ScratchEnvironment;

// 2023-11-14 in UTC.
constexpr std::uint64_t kMidnight = 1699920000;

TEST(Clock, LocalTimeOfDayWithLeadingZeros) {
  ScratchEnvironment environment;  // TZ=UTC0
  EXPECT_EQ(local_clock_text(kMidnight + 14 * 3600 + 3 * 60 + 7), "14:03:07");
  EXPECT_EQ(local_clock_text(kMidnight + 9 * 3600 + 5 * 60), "09:05:00");
  EXPECT_EQ(local_clock_text(kMidnight + 23 * 3600 + 59 * 60 + 59), "23:59:59");
  EXPECT_EQ(local_clock_text(kMidnight), "00:00:00");
  EXPECT_EQ(local_time(kMidnight + 3600).tm_hour, 1);
}

// Each test asks its own seconds: the text of the last second asked is kept per thread, also
// across tests.
TEST(Clock, TheTimeOfDayFollowsAZoneChangeFromTheNextSecond) {
  ScratchEnvironment environment;
  const std::uint64_t at = kMidnight + 14 * 3600 + 3 * 60 + 7;
  EXPECT_EQ(local_clock_text(at), "14:03:07");
  environment.set("TZ", "CET-1");
  EXPECT_EQ(local_clock_text(at + 1), "15:03:08");
  // Another thread sees the zone of the time of its call too.
  EXPECT_EQ(std::async(std::launch::async, [&] { return local_clock_text(at + 1); }).get(),
            "15:03:08");
  environment.set("TZ", "UTC0");
  EXPECT_EQ(local_clock_text(at + 2), "14:03:09");
  EXPECT_EQ(local_time(at).tm_hour, 14);
}

TEST(Clock, AZoneChangeSeenByAnyCallShowsInTheSameSecond) {
  ScratchEnvironment environment;
  const std::uint64_t at = kMidnight + 16 * 3600;
  EXPECT_EQ(local_clock_text(at), "16:00:00");
  environment.set("TZ", "CET-1");
  EXPECT_EQ(local_time(at).tm_hour, 17);  // this call reads the new zone
  EXPECT_EQ(local_clock_text(at), "17:00:00");
  environment.set("TZ", "UTC0");
  EXPECT_EQ(std::async(std::launch::async, [&] { return local_clock_text(at + 5); }).get(),
            "16:00:05");
  EXPECT_EQ(local_clock_text(at), "16:00:00");  // another thread saw the change
}

// A thread that stays alive between requests, so its own per-thread state carries over.
class LongLivedThread {
 public:
  LongLivedThread()
      : thread_([this](std::stop_token stop) {
          std::unique_lock lock(mutex_);
          while (woken_.wait(lock, stop, [&] { return !requests_.empty(); })) {
            auto request = std::move(requests_.front());
            requests_.pop_front();
            lock.unlock();
            request();
            lock.lock();
          }
        }) {}

  std::string clock_text(std::uint64_t at) {
    std::packaged_task<std::string()> request([at] { return local_clock_text(at); });
    auto text = request.get_future();
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(std::move(request));
    }
    woken_.notify_all();
    return text.get();
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any woken_;
  std::deque<std::packaged_task<std::string()>> requests_;
  std::jthread thread_;  // last: stopped and joined first
};

TEST(Clock, AThreadSeesAZoneChangedAndChangedBackMeanwhile) {
  ScratchEnvironment environment;
  const std::uint64_t at = kMidnight + 14 * 3600 + 3 * 60 + 7;
  LongLivedThread other;
  EXPECT_EQ(other.clock_text(at), "14:03:07");
  environment.set("TZ", "CET-1");
  EXPECT_EQ(local_clock_text(at + 30), "15:03:37");  // the C library now reads CET
  environment.set("TZ", "UTC0");                     // back to what the other thread saw
  EXPECT_EQ(other.clock_text(at + 1), "14:03:08");
}

TEST(Clock, SystemSleepsEndAtTheStop) {
  SystemClock clock;
  EXPECT_GT(clock.unix_now(), kMidnight);
  EXPECT_TRUE(clock.sleep_for(0ms, {}));
  std::stop_source stop;
  auto slept =
      std::async(std::launch::async, [&] { return clock.sleep_for(1h, stop.get_token()); });
  stop.request_stop();
  EXPECT_FALSE(slept.get());
  EXPECT_FALSE(clock.sleep_for(1h, stop.get_token()));  // already stopped
}

TEST(Clock, ManualSleepsWakeWhenTheTimeIsMovedOnOrAtTheStop) {
  ManualClock clock(kMidnight);
  EXPECT_EQ(clock.unix_now(), kMidnight);
  std::stop_source stop;
  auto long_sleep = std::async(std::launch::async, [&] { return clock.sleep_for(60s, {}); });
  auto stopped =
      std::async(std::launch::async, [&] { return clock.sleep_for(1h, stop.get_token()); });
  ASSERT_TRUE(clock.wait_for_sleepers(2));
  clock.advance(59s);
  stop.request_stop();
  EXPECT_FALSE(stopped.get());
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_EQ(clock.sleepers(), 1u);  // 59 s are not enough
  clock.advance(1s);
  EXPECT_TRUE(long_sleep.get());
  EXPECT_EQ(clock.unix_now(), kMidnight + 60);
  EXPECT_TRUE(clock.sleep_for(0ms, {}));
}

}  // namespace
}  // namespace velto::app
