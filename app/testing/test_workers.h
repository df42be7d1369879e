// Workers for the `…_later` forms in tests: the work under the slot and the rest both go to one
// small pool of the test's, which drops what is still queued when it goes.
#pragma once

#include <cstddef>
#include <functional>
#include <utility>

#include "app/run_later.h"
#include "drive-core/base/blocking_pool.h"

namespace velto::app::testing {

class TestWorkers {
 public:
  explicit TestWorkers(std::size_t threads = 2) : pool_(threads, 64) {}

  // Submits to this pool; must not outlive it.
  [[nodiscard]] LaterWork work() {
    const RunLater run = [this](std::move_only_function<void()> job) {
      (void)pool_.submit([job = std::move(job)]() mutable {
        job();
        return true;
      });
    };
    return {.holding_slot = run, .other = run};
  }

 private:
  BlockingPool pool_;
};

}  // namespace velto::app::testing
