// Opening a session, against the development service run as a process of its own (one instance,
// on loopback), on a real FUSE mount, side by side in one run:
//   BM_SessionOpeningAgainstItsParts
//       in each iteration, in turns of order: `connect_with_server` with the stored bundle until
//       the engine reported its start on the mounted root (the registration kept from the first
//       opening, so each iteration re-opens as every start of the program does), and the same
//       steps run bare: `discover_servers`, `open_drive`, `open_state_db` of the same database
//       and the layer's connection of the same root. Medians opening_ms, parts_ms, ratio (with
//       ratio_min, ratio_max). What lies between them is the shell's: the registration check,
//       the provider, the watcher, the engine's spawn, the slot and the account read. The
//       account read (GET /v1/me) is also timed bare after the parts: account_ms, and
//       ratio_with_account = opening / (parts + account).
// Stopping the session and releasing the parts are not timed.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.h"
#include "app/folders.h"
#include "app/session.h"
#include "app/session_services.h"
#include "app/testing/manual_clock.h"
#include "app/testing/recording_app_handle.h"
#include "bench/support/bench_checks.h"
#include "bench/support/bench_service.h"
#include "drive-core/api/server_discovery.h"
#include "drive-core/base/testing/scratch_folder.h"
#include "drive-core/drive/account.h"
#include "drive-sync/state_db.h"
#include "platform/cloudfiles/connection.h"
#include "platform/credentials/testing/memory_credential_store.h"

namespace velto::app {
namespace {

using bench::must;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kUser = "banc";
constexpr std::string_view kPassword = "mot de passe du banc";
const std::string kStarting = "Velto-Drive — Démarrage…";

double since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Fixture {
  velto::testing::ScratchFolder dir;
  std::unique_ptr<bench::BenchService> service;
  SessionServices services;
  std::shared_ptr<testing::RecordingAppHandle> app;
  fs::path root;
  std::optional<std::string> failure;

  Fixture() {
    // The program's folders and the layer's registrations in the scratch folder.
    for (const char* folder : {"home", "config", "data"}) fs::create_directories(dir.file(folder));
    ::setenv("HOME", dir.file("home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", dir.file("config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", dir.file("data").c_str(), 1);
    service = std::make_unique<bench::BenchService>(dir.file("service"), kUser, kPassword);
    if (service->failure()) {
      failure = service->failure();
      return;
    }
    services = {.master_url = service->master_url(),
                .web_url = "https://web.test",
                .store = std::make_shared<credentials::testing::MemoryCredentialStore>(),
                .open_url = [](std::string_view) -> Result<void> { return {}; }};
    app = testing::RecordingAppHandle::make({}, std::make_shared<testing::ManualClock>());
    root = dir.file("home") / "Velto-Drive";
    // The first opening registers the root; the iterations re-open it.
    if (auto opened = open(); !opened) failure = opened.error().chain_text();
    stop();
  }
  ~Fixture() {
    if (app) stop();
  }

  // The settings name the account and its root, as the connect loop finds them.
  Result<void> open() {
    Config config;
    config.username = std::string(kUser);
    config.root = root;
    app->state()->config.replace(std::move(config));
    VELTO_TRY(connect_with_server(*app, services, service->drive()->bundle(), std::string(kUser),
                                  root, app->state()->turns.current(), {}));
    return {};
  }
  void stop() {
    auto slot = lock_session(*app->state());
    if (std::optional<sync::ActiveSession>& held = **slot) {
      sync::stop_engine(std::move(*held));
      held.reset();
    }
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// The session opened until the engine reported its start; then stopped (not timed).
double opening_pass(Fixture& f) {
  const std::size_t seen = f.app->tooltips().size();
  const auto start = Clock::now();
  must(f.open());
  for (;;) {
    const std::vector<std::string> tooltips = f.app->tooltips();
    if (std::find(tooltips.begin() + static_cast<std::ptrdiff_t>(std::min(seen, tooltips.size())),
                  tooltips.end(), kStarting) != tooltips.end()) {
      break;
    }
    std::this_thread::yield();
  }
  const double seconds = since(start);
  f.stop();
  return seconds;
}

struct Parts {
  double bare = 0;     // discovery, drive, database, connection
  double account = 0;  // then the account read
};

// The same steps bare; released afterwards (not timed).
Parts parts_pass(Fixture& f) {
  const auto start = Clock::now();
  auto client = api::discover_servers(f.services.master_url);
  if (!client) {
    std::cerr << client.error().display() << "\n";
    std::exit(1);
  }
  std::shared_ptr<drive::Drive> drive =
      must(drive::open_drive(std::move(*client), std::string(kUser), f.service->drive()->bundle()));
  state::StateDb db = must(state::open_state_db(must(state_db_path(kUser))));
  std::unique_ptr<cloudfiles::SyncConnection> connection =
      must(cloudfiles::connect_sync_root(f.root, std::weak_ptr<cloudfiles::SyncCallbacks>()));
  Parts parts{.bare = since(start)};
  const auto account_start = Clock::now();
  must(drive::fetch_account(*drive));
  parts.account = since(account_start);
  connection.reset();
  return parts;
}

void BM_SessionOpeningAgainstItsParts(benchmark::State& state) {
  auto& f = fixture();
  if (f.failure) {
    state.SkipWithError(f.failure->c_str());
    return;
  }
  std::vector<double> openings, parts, accounts, ratios, ratios_with_account;
  bool parts_first = false;
  for (auto _ : state) {
    double opening = 0;
    Parts bare;
    if (parts_first) {
      bare = parts_pass(f);
      opening = opening_pass(f);
    } else {
      opening = opening_pass(f);
      bare = parts_pass(f);
    }
    parts_first = !parts_first;
    openings.push_back(opening);
    parts.push_back(bare.bare);
    accounts.push_back(bare.account);
    ratios.push_back(opening / bare.bare);
    ratios_with_account.push_back(opening / (bare.bare + bare.account));
  }
  const auto median = [](std::vector<double> values) {
    std::ranges::sort(values);
    return values[values.size() / 2];
  };
  state.counters["opening_ms"] = median(openings) * 1e3;
  state.counters["parts_ms"] = median(parts) * 1e3;
  state.counters["ratio"] = median(ratios);
  state.counters["ratio_min"] = *std::ranges::min_element(ratios);
  state.counters["ratio_max"] = *std::ranges::max_element(ratios);
  state.counters["account_ms"] = median(accounts) * 1e3;
  state.counters["ratio_with_account"] = median(ratios_with_account);
}
BENCHMARK(BM_SessionOpeningAgainstItsParts)->Iterations(40)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velto::app

BENCHMARK_MAIN();
