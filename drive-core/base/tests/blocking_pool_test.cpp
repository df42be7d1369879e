#include "drive-core/base/blocking_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <string>
#include <vector>

namespace velto {
namespace {

TEST(BlockingPool, RunsJobsAndHandsBackTheirValues) {
  BlockingPool pool(3, 4);
  std::vector<PoolJob<int>> jobs;
  for (int i = 0; i < 20; ++i) jobs.push_back(pool.submit([i] { return i * i; }));
  for (int i = 0; i < 20; ++i) {
    auto value = jobs[i].wait();
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, i * i);
  }
}

TEST(BlockingPool, AJobResultIsKeptApartFromTheJoinError) {
  BlockingPool pool(1, 1);
  auto job = pool.submit([]() -> Result<std::string> { return fail("échec du travail"); });
  auto outer = job.wait();
  ASSERT_TRUE(outer.has_value());  // the job ran
  ASSERT_FALSE(outer->has_value());
  EXPECT_EQ(outer->error().message(), "échec du travail");
}

TEST(BlockingPool, QueueNeverHoldsMoreThanItsCapacity) {
  auto pool = std::make_unique<BlockingPool>(1, 2);
  std::latch release(1);
  std::atomic<int> ran{0};
  auto blocker = pool->submit([&] {
    release.wait();
    return 0;
  });
  auto a = pool->submit([&] { return ++ran; });
  auto b = pool->submit([&] { return ++ran; });
  std::atomic<bool> third_queued{false};
  std::jthread submitter([&] {
    auto c = pool->submit([&] { return ++ran; });
    third_queued = true;
    EXPECT_TRUE(c.wait().has_value());
  });
  // With the only thread blocked and two jobs queued, the third submission must wait.
  for (int i = 0; i < 1000; ++i) std::this_thread::yield();
  EXPECT_FALSE(third_queued.load());
  release.count_down();
  submitter.join();
  EXPECT_TRUE(third_queued.load());
  EXPECT_EQ(ran.load(), 3);
}

TEST(BlockingPool, DroppedAndAbandonedJobsGiveTheJoinError) {
  std::latch release(1);
  std::optional<PoolJob<int>> queued;
  {
    BlockingPool pool(1, 4);
    auto running = pool.submit([&] {
      release.wait();
      return 1;
    });
    queued = pool.submit([] { return 2; });
    std::stop_source stop;
    stop.request_stop();
    EXPECT_FALSE(running.wait(stop.get_token()).has_value());
    release.count_down();
  }  // the pool is destroyed: the running job ends, the queued one may be dropped
  // Dropped (none) or run (2), never anything else, and the wait does not hang.
  auto second = queued->wait();
  if (second) {
    EXPECT_EQ(*second, 2);
  }
}

}  // namespace
}  // namespace velto
