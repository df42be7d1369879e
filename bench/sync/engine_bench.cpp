// The running engine as a user meets it, against the development service run as a process of
// its own (one instance, on loopback); a whole session in this process: the connected root, the
// file watcher and the engine on the system clock with the session's timings (quiet time 2 s,
// polls every 30 s while active).
//   BM_WriteToUploadLatency  VELTO_BENCH_WRITES small files (50) written one at a time into the
//                            root, each once the one before was sent: from the writer's close to
//                            the engine's "Envoi de {name}" status, against the 2 s quiet time;
//                            counters median_ms, max_ms, median_ratio and max_ratio (targets
//                            1.05 and 1.25 at most);
//   BM_IdleEngineCpu         VELTO_BENCH_FILES small files (10,000; 1 to 16 KiB) over
//                            VELTO_BENCH_FOLDERS folders (500, four levels) in sync, the engine
//                            left alone for VELTO_BENCH_IDLE_SECONDS (60) once a scheduled poll
//                            found nothing left to push, until the poll due at the end of that
//                            time (two polls in all): the CPU time of this process (the
//                            engine's, its watcher's and the mount's threads) over the wall
//                            time, target 0.001 at most; counters cpu_ms, cpu_over_wall, polls,
//                            service_cpu_ms.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "bench/support/bench_checks.h"
#include "bench/support/bench_service.h"
#include "bench/support/processes.h"
#include "drive-core/base/fatal.h"
#include "drive-core/base/testing/scratch_folder.h"
#include "drive-core/crypto/random.h"
#include "drive-core/drive/remote_items.h"
#include "drive-core/drive/upload.h"
#include "drive-fs/engine_interface.h"
#include "drive-fs/engine_task.h"
#include "drive-fs/sync_control.h"
#include "drive-fs/sync_provider.h"

namespace velto::sync {
namespace {

using bench::must;
using bench::setting;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kUser = "banc";
constexpr std::string_view kPassword = "mot de passe du banc";
constexpr auto kQuietTime = std::chrono::milliseconds(2'000);
constexpr auto kActiveInterval = std::chrono::seconds(30);

void write_random(const fs::path& path, std::uint64_t size) {
  Bytes content(size);
  crypto::fill_random(content);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(content.data()),
            static_cast<std::streamsize>(content.size()));
  check_invariant(out.good(), "écriture d'un fichier du banc");
}

// What the session's sinks heard, each with the moment it was reported.
class Heard {
 public:
  void status(const SyncStatus& status) {
    const auto at = Clock::now();
    std::lock_guard lock(mutex_);
    statuses_.emplace_back(at, status);
    changed_.notify_all();
  }
  void line(const std::string& line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(line);
    changed_.notify_all();
  }

  // The moment of the first status from `from` on that equals `wanted`, waiting for it; none
  // after `patience`.
  std::optional<std::pair<Clock::time_point, std::size_t>> wait_status(
      const SyncStatus& wanted, std::size_t from, std::chrono::seconds patience) {
    std::unique_lock lock(mutex_);
    std::optional<std::pair<Clock::time_point, std::size_t>> found;
    changed_.wait_for(lock, patience, [&] {
      for (std::size_t i = from; i < statuses_.size(); ++i) {
        if (statuses_[i].second == wanted) {
          found.emplace(statuses_[i].first, i);
          return true;
        }
      }
      return false;
    });
    return found;
  }
  bool wait_line(const std::string& wanted, std::chrono::seconds patience) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, patience, [&] {
      return std::find(lines_.begin(), lines_.end(), wanted) != lines_.end();
    });
  }
  // How many statuses from `from` on equal `wanted`, once there are `count` of them or after
  // `patience`.
  std::size_t wait_count(const SyncStatus& wanted, std::size_t from, std::size_t count,
                         std::chrono::seconds patience) {
    std::unique_lock lock(mutex_);
    std::size_t found = 0;
    changed_.wait_for(lock, patience, [&] {
      found = static_cast<std::size_t>(std::count_if(
          statuses_.begin() + static_cast<std::ptrdiff_t>(std::min(from, statuses_.size())),
          statuses_.end(), [&](const auto& entry) { return entry.second == wanted; }));
      return found >= count;
    });
    return found;
  }
  std::size_t statuses() {
    std::lock_guard lock(mutex_);
    return statuses_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<Clock::time_point, SyncStatus>> statuses_;
  std::vector<std::string> lines_;
};

// A running session of the account over a fresh root and database in `folder`: connected,
// watched, its engine started.
class Session {
 public:
  Session(const std::shared_ptr<drive::Drive>& drive, const fs::path& folder) {
    const fs::path root =
        must(register_sync_root(*drive, folder / "Velto-Drive", "https://web.test/"));
    fs::create_directories(folder / "tmp");
    auto inbox = make_inbox();
    session_.provider = new_sync_provider(
        {.root = root,
         .drive = drive,
         .db = must(state::open_state_db(folder / "state.db")),
         .inbox = std::move(inbox.sender),
         .log_sink = [heard = heard_](const std::string& line) { heard->line(line); },
         .status_sink = [heard = heard_](const SyncStatus& status) { heard->status(status); },
         .control = new_sync_control(),
         .uploads = {.snapshot_size_limit = kSnapshotSizeLimit,
                     .temporary_folder = folder / "tmp"}});
    session_.connection = must(connect_sync_root(root, *session_.provider));
    session_.watcher = must(start_file_watcher(root, session_.provider->inbox()));
    session_.engine = spawn_sync_engine(session_.provider, std::move(inbox.receiver));
  }
  ~Session() { stop_engine(std::move(session_)); }

  [[nodiscard]] const fs::path& root() const { return session_.provider->root(); }
  Heard& heard() { return *heard_; }

 private:
  std::shared_ptr<Heard> heard_ = std::make_shared<Heard>();
  ActiveSession session_;
};

struct Fixture {
  velto::testing::ScratchFolder dir;
  bench::BenchService service{dir.file("service"), kUser, kPassword};
  Fixture() { ::setenv("XDG_DATA_HOME", dir.file("data").c_str(), 1); }
  const drive::Drive& drive() { return *service.drive(); }
};

bool ready(benchmark::State& state, Fixture& f) {
  if (const auto& failure = f.service.failure()) {
    state.SkipWithError(failure->c_str());
    return false;
  }
  return true;
}

double milliseconds(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

void BM_WriteToUploadLatency(benchmark::State& state) {
  Fixture f;
  if (!ready(state, f)) return;
  const std::uint64_t writes = setting("VELTO_BENCH_WRITES", 50);
  std::vector<double> latencies;
  for (auto _ : state) {
    Session session(f.service.drive(), f.dir.file("session"));
    if (!session.heard().wait_status(status::UpToDate{}, 0, std::chrono::seconds(60))) {
      return state.SkipWithError("le moteur ne démarre pas");
    }
    for (std::uint64_t i = 0; i < writes; ++i) {
      const std::string name = fmt::format("petit {}.txt", i);
      const std::size_t from = session.heard().statuses();
      write_random(session.root() / name, 100 + i);  // closed when it returns
      const auto closed = Clock::now();
      const auto sending = session.heard().wait_status(
          status::Syncing{fmt::format("Envoi de {}", name)}, from, std::chrono::seconds(60));
      if (!sending || !session.heard().wait_line("envoyé : " + name, std::chrono::seconds(60))) {
        return state.SkipWithError(("pas d'envoi de " + name).c_str());
      }
      latencies.push_back(milliseconds(sending->first - closed));
    }
  }
  std::ranges::sort(latencies);
  const double median = latencies[latencies.size() / 2];
  const double max = latencies.back();
  const double quiet = milliseconds(kQuietTime);
  state.counters["files"] = static_cast<double>(latencies.size());
  state.counters["min_ms"] = latencies.front();
  state.counters["median_ms"] = median;
  state.counters["max_ms"] = max;
  state.counters["median_ratio"] = median / quiet;
  state.counters["max_ratio"] = max / quiet;
}

// Small files over four levels of folders: five at the top, five in each of them, and so on;
// the fourth level takes the rest. Uploaded by eight threads.
void build_tree(Fixture& f) {
  const std::uint64_t files = setting("VELTO_BENCH_FILES", 10'000);
  const std::uint64_t folders = setting("VELTO_BENCH_FOLDERS", 500);
  const auto started = Clock::now();
  std::vector<std::string> ids;
  for (std::uint64_t i = 0; i < folders; ++i) {
    const int depth = i < 5 ? 1 : i < 30 ? 2 : i < 155 ? 3 : 4;
    std::string parent = f.drive().root_folder_id();
    if (depth > 1) {
      const std::size_t first = depth == 2 ? 0 : depth == 3 ? 5 : 30;
      const std::size_t count = depth == 2 ? 5 : depth == 3 ? 25 : 125;
      parent = ids[first + (i % count)];
    }
    ids.push_back(must(drive::create_folder(f.drive(), parent, fmt::format("dossier {}", i))));
  }
  std::atomic<std::uint64_t> next{0};
  std::vector<std::jthread> workers;
  for (int w = 0; w < 8; ++w) {
    workers.emplace_back([&, w] {
      const fs::path source = f.dir.file(fmt::format("petit-{}.bin", w));
      std::mt19937 sizes(static_cast<unsigned>(w));
      for (std::uint64_t i; (i = next.fetch_add(1)) < files;) {
        write_random(source, 1024 + sizes() % (15 * 1024 + 1));
        const std::string& folder = ids.empty() ? f.drive().root_folder_id() : ids[i % ids.size()];
        must(drive::send_file(f.drive(), {.parent_id = folder,
                                          .name = fmt::format("fichier {}.bin", i),
                                          .path = source,
                                          .mime = "application/octet-stream"}));
      }
    });
  }
  workers.clear();
  std::cerr << fmt::format("arborescence envoyée : {} dossiers, {} fichiers en {:.1f} s\n", folders,
                           files, std::chrono::duration<double>(Clock::now() - started).count());
}

void BM_IdleEngineCpu(benchmark::State& state) {
  Fixture f;
  if (!ready(state, f)) return;
  build_tree(f);
  const auto idle = std::chrono::seconds(setting("VELTO_BENCH_IDLE_SECONDS", 60));
  for (auto _ : state) {
    const auto started = Clock::now();
    Session session(f.service.drive(), f.dir.file("session"));
    auto up = session.heard().wait_status(status::UpToDate{}, 0, std::chrono::minutes(30));
    if (!up) return state.SkipWithError("le moteur ne démarre pas");
    std::cerr << fmt::format("démarrage du moteur : {:.1f} s\n",
                             std::chrono::duration<double>(up->first - started).count());
    // The placeholders' own events settle and are pushed before a poll that finds nothing left
    // reports UpToDate.
    up = session.heard().wait_status(status::UpToDate{}, up->second + 1, std::chrono::minutes(30));
    if (!up) return state.SkipWithError("le moteur ne se pose pas");

    const std::size_t from = session.heard().statuses();
    const double cpu_before = bench::self_cpu();
    const double service_before = bench::process_cpu(f.service.pid());
    const auto wall_before = Clock::now();
    std::this_thread::sleep_for(idle);
    // The window ends with the poll due at its end (every 30 s while active).
    const std::size_t polls = session.heard().wait_count(
        status::UpToDate{}, from, static_cast<std::size_t>(idle / kActiveInterval),
        std::chrono::seconds(10));
    const double cpu = bench::self_cpu() - cpu_before;
    const double service_cpu = bench::process_cpu(f.service.pid()) - service_before;
    const double wall = std::chrono::duration<double>(Clock::now() - wall_before).count();
    state.counters["cpu_ms"] = cpu * 1000;
    state.counters["cpu_over_wall"] = cpu / wall;
    state.counters["polls"] = static_cast<double>(polls);
    state.counters["service_cpu_ms"] = service_cpu * 1000;
  }
}

BENCHMARK(BM_WriteToUploadLatency)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_IdleEngineCpu)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace velto::sync

BENCHMARK_MAIN();
