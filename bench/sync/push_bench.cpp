// New local files reaching the drive, against the development service run as a process of its
// own (one instance, on loopback), side by side in one run:
//   BM_PushLocalTreeAgainstSendFile
//                           in each iteration, in turns of order: the drive's send_file of every
//                           file, one after the other, into freshly created folders (the floor),
//                           and the same files written into a connected sync root and pushed by
//                           push_local_tree (the remote folders, a copy of each file, the upload,
//                           the row and the placeholder); medians send_file_ms, push_ms, ratio
//                           (with ratio_min, ratio_max) and overhead_us_per_file;
// and what the push adds per file, each part measured alone on the same files:
//   BM_PerFileSnapshot      opening the file beneath the root, its copy and the second stamp;
//   BM_PerFileDatabase      the rows looked up and written for one file;
//   BM_PerFilePlaceholder   the entry's type, metadata and placeholder state, and its conversion.
// The files: VELTO_BENCH_FILES (1,000) of 1 to 64 KiB over VELTO_BENCH_FOLDERS folders (10).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <vector>

#include "bench/support/bench_checks.h"
#include "bench/support/bench_service.h"
#include "drive-core/base/fatal.h"
#include "drive-core/base/testing/scratch_folder.h"
#include "drive-core/crypto/random.h"
#include "drive-core/crypto/uuid.h"
#include "drive-core/drive/remote_items.h"
#include "drive-core/drive/upload.h"
#include "drive-fs/placeholders.h"
#include "drive-fs/push.h"
#include "drive-fs/remote_sync.h"
#include "drive-fs/root_files.h"
#include "drive-fs/sync_control.h"
#include "drive-fs/sync_paths.h"
#include "drive-fs/sync_provider.h"
#include "drive-fs/upload_snapshot.h"

namespace velto::sync {
namespace {

using bench::must;
using bench::setting;

namespace fs = std::filesystem;

constexpr std::string_view kUser = "banc";
constexpr std::string_view kPassword = "mot de passe du banc";

// One file of the set: its folder's index and its content.
struct SourceFile {
  std::size_t folder = 0;
  std::string name;
  Bytes content;
};

void write_bytes(const fs::path& path, const Bytes& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(content.data()),
            static_cast<std::streamsize>(content.size()));
  check_invariant(out.good(), "écriture d'un fichier du banc");
}

struct Fixture {
  velto::testing::ScratchFolder dir;
  bench::BenchService service{dir.file("service"), kUser, kPassword};
  std::vector<SourceFile> files;
  std::size_t folders = 0;
  int passes = 0;

  std::shared_ptr<SyncControl> control = new_sync_control();
  std::optional<Receiver> receiver;
  std::shared_ptr<SyncProvider> provider;
  std::unique_ptr<cloudfiles::SyncConnection> connection;

  Fixture() {
    ::setenv("XDG_DATA_HOME", dir.file("data").c_str(), 1);
    folders = setting("VELTO_BENCH_FOLDERS", 10);
    std::mt19937 sizes(14);
    const std::uint64_t count = setting("VELTO_BENCH_FILES", 1'000);
    for (std::uint64_t i = 0; i < count; ++i) {
      SourceFile file{.folder = i % std::max<std::size_t>(folders, 1),
                      .name = fmt::format("fichier {}.bin", i),
                      .content = Bytes(1024 + sizes() % (63 * 1024 + 1))};
      crypto::fill_random(file.content);
      files.push_back(std::move(file));
    }
    if (service.failure()) return;
    // One connected root for every pass: each pass writes its own top folder.
    const fs::path root =
        must(register_sync_root(drive(), dir.file("Velto-Drive"), "https://web.test/"));
    fs::create_directories(dir.file("tmp"));
    auto inbox = make_inbox();
    receiver.emplace(std::move(inbox.receiver));
    provider = new_sync_provider({.root = root,
                                  .drive = service.drive(),
                                  .db = must(state::open_state_db(dir.file("state.db"))),
                                  .inbox = std::move(inbox.sender),
                                  .log_sink = {},
                                  .status_sink = {},
                                  .control = control,
                                  .uploads = {.snapshot_size_limit = kSnapshotSizeLimit,
                                              .temporary_folder = dir.file("tmp")}});
    connection = must(connect_sync_root(root, *provider));
    must(list_remote_tree(*provider));
  }
  ~Fixture() {
    if (provider) provider->request_stop();
    connection.reset();
  }

  const drive::Drive& drive() { return *service.drive(); }
  std::string next_pass() { return fmt::format("passe {}", ++passes); }

  // The files under `top` in the root, written through the mount; their relative paths.
  std::vector<std::string> write_tree(const std::string& top) {
    std::vector<std::string> paths;
    for (std::size_t f = 0; f < folders; ++f) {
      must(create_folders(provider->root(), fmt::format("{}\\dossier {}", top, f)));
    }
    for (const auto& file : files) {
      const std::string relative = fmt::format("{}\\dossier {}\\{}", top, file.folder, file.name);
      write_bytes(must(absolute_path(provider->root(), relative)), file.content);
      paths.push_back(relative);
    }
    return paths;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

bool ready(benchmark::State& state) {
  if (const auto& failure = fixture().service.failure()) {
    state.SkipWithError(failure->c_str());
    return false;
  }
  return true;
}

using Clock = std::chrono::steady_clock;

double since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Time per file of `seconds` spent over all iterations.
void per_file(benchmark::State& state, double seconds) {
  const auto files = static_cast<double>(fixture().files.size());
  state.counters["files"] = files;
  state.counters["us_per_file"] = seconds / static_cast<double>(state.iterations()) / files * 1e6;
}

// The drive's send_file of every file, one after the other, into freshly created folders.
double send_pass(Fixture& f, const fs::path& source) {
  const auto start = Clock::now();
  const std::string top =
      must(drive::create_folder(f.drive(), f.drive().root_folder_id(), f.next_pass()));
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < f.folders; ++i) {
    ids.push_back(must(drive::create_folder(f.drive(), top, fmt::format("dossier {}", i))));
  }
  for (const auto& file : f.files) {
    must(drive::send_file(f.drive(), {.parent_id = ids[file.folder],
                                      .name = file.name,
                                      .path = source / file.name,
                                      .mime = "application/octet-stream",
                                      .pause_gate = &f.control->gate()}));
  }
  return since(start);
}

// The same files written into the root (not timed), then push_local_tree of their folder.
double push_pass(Fixture& f) {
  const std::string top = f.next_pass();
  f.write_tree(top);
  const auto start = Clock::now();
  push_local_tree(*f.provider, must(absolute_path(f.provider->root(), top)));
  return since(start);
}

// Both passes in each iteration, in turns of order, so that both see the same load; the ratio
// is the median of the iterations' own.
void BM_PushLocalTreeAgainstSendFile(benchmark::State& state) {
  if (!ready(state)) return;
  auto& f = fixture();
  // The plain files the drive reads, beside the root.
  const fs::path source = f.dir.file("sources");
  fs::create_directories(source);
  for (const auto& file : f.files) write_bytes(source / file.name, file.content);
  std::vector<double> sends, pushes, ratios;
  bool push_first = false;
  for (auto _ : state) {
    double send = 0, push = 0;
    if (push_first) {
      push = push_pass(f);
      send = send_pass(f, source);
    } else {
      send = send_pass(f, source);
      push = push_pass(f);
    }
    push_first = !push_first;
    sends.push_back(send);
    pushes.push_back(push);
    ratios.push_back(push / send);
  }
  const auto median = [](std::vector<double> values) {
    std::ranges::sort(values);
    return values[values.size() / 2];
  };
  const auto files = static_cast<double>(f.files.size());
  state.counters["send_file_ms"] = median(sends) * 1e3;
  state.counters["push_ms"] = median(pushes) * 1e3;
  state.counters["ratio"] = median(ratios);
  state.counters["ratio_min"] = *std::ranges::min_element(ratios);
  state.counters["ratio_max"] = *std::ranges::max_element(ratios);
  state.counters["overhead_us_per_file"] = (median(pushes) - median(sends)) / files * 1e6;
}

void BM_PerFileSnapshot(benchmark::State& state) {
  if (!ready(state)) return;
  auto& f = fixture();
  const auto paths = f.write_tree(f.next_pass());
  double seconds = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    for (const auto& relative : paths) {
      OpenedFile opened = must(open_for_reading(f.provider->root(), relative));
      auto copy = must(take_snapshot(f.provider->upload_settings(), opened.fd.get(), relative));
      benchmark::DoNotOptimize(must(file_stamp(f.provider->root(), relative)));
    }
    seconds += since(start);
  }
  per_file(state, seconds);
}

// The rows of a pass as a push writes them: its folders, then per file the folder's path and the
// file's path looked up and the file's row written.
void BM_PerFileDatabase(benchmark::State& state) {
  if (!ready(state)) return;
  auto& f = fixture();
  cloudfiles::EntryAttributes metadata;
  metadata.size = 4096;
  metadata.last_write = std::chrono::system_clock::now();
  double seconds = 0;
  for (auto _ : state) {
    const std::string top = f.next_pass();
    const std::string top_id = crypto::new_uuid_string();
    must(f.provider->record_created_folder(f.drive().root_folder_id(), top_id, top));
    std::vector<std::string> folder_ids;
    for (std::size_t i = 0; i < f.folders; ++i) {
      folder_ids.push_back(crypto::new_uuid_string());
      must(f.provider->record_created_folder(top_id, folder_ids.back(),
                                             fmt::format("dossier {}", i)));
    }
    const auto start = Clock::now();
    for (const auto& file : f.files) {
      const std::string folder = fmt::format("{}\\dossier {}", top, file.folder);
      benchmark::DoNotOptimize(must(f.provider->resolve_path(folder)));
      benchmark::DoNotOptimize(must(f.provider->resolve_path(folder + "\\" + file.name)));
      must(f.provider->record_uploaded_file(std::nullopt, crypto::new_uuid_string(),
                                            folder_ids[file.folder], file.name, metadata,
                                            1'700'000'000));
    }
    seconds += since(start);
  }
  per_file(state, seconds);
}

void BM_PerFilePlaceholder(benchmark::State& state) {
  if (!ready(state)) return;
  auto& f = fixture();
  double seconds = 0;
  for (auto _ : state) {
    const auto paths = f.write_tree(f.next_pass());
    const auto start = Clock::now();
    for (const auto& relative : paths) {
      const fs::path path = must(absolute_path(f.provider->root(), relative));
      benchmark::DoNotOptimize(must(entry_type(f.provider->root(), relative)));
      benchmark::DoNotOptimize(must(cloudfiles::entry_attributes(path)));
      benchmark::DoNotOptimize(must(placeholder_info(path)));
      must(convert_to_placeholder(path, crypto::new_uuid_string()));
    }
    seconds += since(start);
  }
  per_file(state, seconds);
}

BENCHMARK(BM_PushLocalTreeAgainstSendFile)
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PerFileSnapshot)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PerFileDatabase)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PerFilePlaceholder)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velto::sync

BENCHMARK_MAIN();
