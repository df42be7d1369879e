// The tray ticker's cost while it animates: its thread's CPU time over a stretch of real time
// with a transfer running (a new frame set on the icon at every pass, "changed" once a second),
// given per minute, against the floor of a bare task that wakes on the same clock every 250 ms
// and does nothing. VELTO_TICKER_BENCH_SECONDS sets the stretch (10 s by default).
#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <latch>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "app/testing/recording_app_handle.h"
#include "app/tray_icons.h"
#include "app/tray_ticker.h"
#include "platform/tray/testing/recording_tray.h"

namespace velto::app {
namespace {

using namespace std::chrono_literals;

std::chrono::seconds stretch() {
  const char* seconds = std::getenv("VELTO_TICKER_BENCH_SECONDS");
  return std::chrono::seconds(seconds != nullptr ? std::atol(seconds) : 10);
}

double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Runs `body` as a task of a handle on the system clock with the icon "main" and a transfer
// registered, for the stretch; reports the task's CPU time per minute.
template <class Body>
void measure(benchmark::State& state, Body body) {
  for (auto _ : state) {
    auto app = testing::RecordingAppHandle::make({}, std::make_shared<SystemClock>());
    tray::testing::RecordingTray tray;
    app->tray().keep_icon(tray.create_icon({.image = TrayIconSet::embedded().idle,
                                            .tooltip = "Velto-Drive",
                                            .menu = {},
                                            .on_menu_item = {},
                                            .on_event = {}})
                              .value());
    auto transfer = app->state()->control->begin_transfer(
        "photo.jpg", sync::TransferDirection::Upload, 1'000'000);
    double cpu = 0;
    const auto start = std::chrono::steady_clock::now();
    app->spawn("measured", [&](std::stop_token stop) {
      const double before = thread_cpu_seconds();
      body(*app, stop);
      cpu = thread_cpu_seconds() - before;
    });
    std::this_thread::sleep_for(stretch());
    app->stop_tasks();
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["cpu_ms_per_minute"] = cpu * 1000 * 60 / elapsed;
    state.counters["pictures_set"] = static_cast<double>(tray.images().size() - 1);
  }
}

void TrayTickerAnimating(benchmark::State& state) {
  measure(state,
          [](AppHandle& app, std::stop_token stop) { tray_icon_ticker(app, {}, std::move(stop)); });
}
BENCHMARK(TrayTickerAnimating)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The floor: woken on the same clock as often, nothing done.
void FloorBareWakeUps(benchmark::State& state) {
  measure(state, [](AppHandle& app, std::stop_token stop) {
    while (app.clock().sleep_for(250ms, stop)) {
    }
  });
}
BENCHMARK(FloorBareWakeUps)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace velto::app

BENCHMARK_MAIN();
