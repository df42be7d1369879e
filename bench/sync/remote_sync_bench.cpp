// The remote side reaching an empty sync root, against the development service run as a process
// of its own (one instance, on loopback):
//   BM_ListTreeAlone             the drive's list_tree of the whole tree: the floor;
//   BM_InitialSync               list_remote_tree into an empty root and database: the listing,
//                                its transaction and every placeholder (default rule Cloud: no
//                                content fetched);
//   BM_InitialSyncSplit          the same three steps run one after the other and timed one by
//                                one (counters listing_s, transaction_s, placeholders_s): what
//                                each costs alone, where the first sync writes the rows while
//                                the walk goes on and commits after it;
//   BM_FirstReadThroughMount     another program's first read (cat to /dev/null) of a cloud-only
//                                file, dehydrated again before each pass, with the heap this
//                                process holds meanwhile;
//   BM_HydratePlaceholder        the same fetch asked by the engine, without the read;
//   BM_DownloadFileIntoMemory    download_file of the same file, its pieces dropped;
//   BM_RcloneCryptCat            rclone reading the same bytes out of a local crypt remote;
//   BM_OneChunkFetch             download_file of a file of one full chunk, into memory;
//   BM_CloudReadAt{Start,90Percent,End}  another program's read of 4 KiB at the start, at 90 %
//                                and of the last 100 bytes of the cloud-only file, dehydrated
//                                before each pass: each against one chunk's fetch.
// The tree: VELTO_BENCH_FILES small files (10,000; 1 to 16 KiB) over VELTO_BENCH_FOLDERS folders
// (500, four levels), and VELTO_BENCH_LARGE_BYTES (1 GiB) in 16 larger files at the top; the
// read file: VELTO_BENCH_BYTES (1 GiB). Each group runs in alternating rounds (VELTO_BENCH_ROUNDS,
// default 5); for example `bench/ratios.py out.json BM_InitialSync/BM_ListTreeAlone
// BM_FirstReadThroughMount/BM_RcloneCryptCat` gives the ratios of their medians.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "bench/support/bench_checks.h"
#include "bench/support/bench_service.h"
#include "bench/support/processes.h"
#include "bench/support/rclone_crypt.h"
#include "bench/support/rounds.h"
#include "drive-core/base/fatal.h"
#include "drive-core/base/testing/scratch_folder.h"
#include "drive-core/base/unique_fd.h"
#include "drive-core/crypto/chunk_container.h"
#include "drive-core/crypto/random.h"
#include "drive-core/drive/download.h"
#include "drive-core/drive/remote_items.h"
#include "drive-core/drive/remote_tree.h"
#include "drive-core/drive/upload.h"
#include "drive-fs/local_changes.h"
#include "drive-fs/placeholders.h"
#include "drive-fs/remote_sync.h"
#include "drive-fs/sync_control.h"
#include "drive-fs/sync_provider.h"

namespace velto::sync {
namespace {

using bench::must;
using bench::setting;

namespace fs = std::filesystem;
using bench::RssSampler;

constexpr std::string_view kUser = "banc";
constexpr std::string_view kPassword = "mot de passe du banc";

void write_random(const fs::path& path, std::uint64_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  check_invariant(f != nullptr, "fichier source");
  Bytes block(8 << 20);
  for (std::uint64_t left = size; left > 0;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
    crypto::fill_random(std::span(block).first(n));
    check_invariant(std::fwrite(block.data(), 1, n, f) == n, "écriture du fichier source");
    left -= n;
  }
  std::fclose(f);
}

// A connected sync root of the account and a provider over a fresh database.
struct ConnectedRoot {
  std::shared_ptr<SyncControl> control = new_sync_control();
  std::optional<Receiver> receiver;
  std::shared_ptr<SyncProvider> provider;
  std::unique_ptr<cloudfiles::SyncConnection> connection;

  ConnectedRoot(const std::shared_ptr<drive::Drive>& drive, const fs::path& folder) {
    const fs::path root =
        must(register_sync_root(*drive, folder / "Velto-Drive", "https://web.test/"));
    auto inbox = make_inbox();
    receiver.emplace(std::move(inbox.receiver));
    provider = new_sync_provider({.root = root,
                                  .drive = drive,
                                  .db = must(state::open_state_db(folder / "state.db")),
                                  .inbox = std::move(inbox.sender),
                                  .log_sink = {},
                                  .status_sink = {},
                                  .control = control});
    connection = must(connect_sync_root(root, *provider));
  }
  ~ConnectedRoot() {
    provider->request_stop();
    connection.reset();
  }
};

struct Fixture {
  velto::testing::ScratchFolder dir;
  bench::BenchService service{dir.file("service"), kUser, kPassword};
  bool tree_ready = false;
  std::string big_id;
  fs::path big_source;
  int roots = 0;

  Fixture() { ::setenv("XDG_DATA_HOME", dir.file("data").c_str(), 1); }
  const drive::Drive& drive() { return *service.drive(); }

  // The small files over four levels of folders, and the larger files at the top. Uploaded by
  // eight threads, once.
  void build_tree() {
    if (tree_ready) return;
    tree_ready = true;
    const std::uint64_t files = setting("VELTO_BENCH_FILES", 10'000);
    const std::uint64_t folders = setting("VELTO_BENCH_FOLDERS", 500);
    const std::uint64_t large = setting("VELTO_BENCH_LARGE_BYTES", 1ull << 30);
    const auto started = std::chrono::steady_clock::now();
    // Five folders at the top, five in each of them, and so on; the fourth level takes the rest.
    std::vector<std::string> ids;
    for (std::uint64_t i = 0; i < folders; ++i) {
      int depth = i < 5 ? 1 : i < 30 ? 2 : i < 155 ? 3 : 4;
      std::string parent = drive().root_folder_id();
      if (depth > 1) {
        const std::size_t first = depth == 2 ? 0 : depth == 3 ? 5 : 30;
        const std::size_t count = depth == 2 ? 5 : depth == 3 ? 25 : 125;
        parent = ids[first + (i % count)];
      }
      ids.push_back(must(drive::create_folder(drive(), parent, fmt::format("dossier {}", i))));
    }
    std::atomic<std::uint64_t> next{0};
    std::vector<std::jthread> workers;
    for (int w = 0; w < 8; ++w) {
      workers.emplace_back([&, w] {
        const fs::path source = dir.file(fmt::format("petit-{}.bin", w));
        std::mt19937 sizes(static_cast<unsigned>(w));
        for (std::uint64_t i; (i = next.fetch_add(1)) < files;) {
          write_random(source, 1024 + sizes() % (15 * 1024 + 1));
          const std::string& folder = ids.empty() ? drive().root_folder_id() : ids[i % ids.size()];
          must(drive::send_file(drive(), {.parent_id = folder,
                                          .name = fmt::format("fichier {}.bin", i),
                                          .path = source,
                                          .mime = "application/octet-stream"}));
        }
      });
    }
    workers.clear();
    const fs::path source = dir.file("grand.bin");
    for (int i = 0; i < 16 && large > 0; ++i) {
      write_random(source, large / 16);
      must(drive::send_file(drive(), {.parent_id = drive().root_folder_id(),
                                      .name = fmt::format("grand {}.bin", i),
                                      .path = source,
                                      .mime = "application/octet-stream"}));
    }
    fs::remove(source);
    std::cerr << fmt::format(
        "arborescence envoyée : {} dossiers, {} + 16 fichiers en {:.1f} s\n", folders, files,
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  }

  // The file the read benchmarks fetch, uploaded once after the tree.
  void upload_big_file() {
    if (!big_id.empty()) return;
    big_source = dir.file("lecture.bin");
    write_random(big_source, setting("VELTO_BENCH_BYTES", 1ull << 30));
    big_id = must(drive::send_file(drive(), {.parent_id = drive().root_folder_id(),
                                             .name = "lecture.bin",
                                             .path = big_source,
                                             .mime = "application/octet-stream"}));
  }

  // A file of exactly one full chunk: the unit a read of a cloud-only file waits for at least.
  std::string one_chunk_id;
  void upload_one_chunk_file() {
    if (!one_chunk_id.empty()) return;
    const fs::path source = dir.file("morceau.bin");
    write_random(source, crypto::chunk_plain_size);
    one_chunk_id = must(drive::send_file(drive(), {.parent_id = drive().root_folder_id(),
                                                   .name = "morceau.bin",
                                                   .path = source,
                                                   .mime = "application/octet-stream"}));
  }

  // A folder for one more empty root.
  fs::path fresh_folder() {
    const fs::path folder = dir.file(fmt::format("racine-{}", ++roots));
    fs::create_directories(folder);
    return folder;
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

void BM_ListTreeAlone(benchmark::State& state) {
  if (!ready(state)) return;
  auto& f = fixture();
  f.build_tree();
  std::size_t items = 0;
  for (auto _ : state) {
    auto tree = must(drive::list_tree(f.drive()));
    items = tree.folders.size() + tree.files.size();
  }
  state.counters["items"] = static_cast<double>(items);
}

void BM_InitialSync(benchmark::State& state) {
  if (!ready(state)) return;
  auto& f = fixture();
  f.build_tree();
  for (auto _ : state) {
    state.PauseTiming();
    {
      auto root = std::make_unique<ConnectedRoot>(f.service.drive(), f.fresh_folder());
      state.ResumeTiming();
      must(list_remote_tree(*root->provider));
      state.PauseTiming();
    }
    state.ResumeTiming();
  }
}

void BM_InitialSyncSplit(benchmark::State& state) {
  if (!ready(state)) return;
  auto& f = fixture();
  f.build_tree();
  using Clock = std::chrono::steady_clock;
  double listing = 0, transaction = 0, placeholders = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto root = std::make_unique<ConnectedRoot>(f.service.drive(), f.fresh_folder());
    state.ResumeTiming();
    const auto t0 = Clock::now();
    drive::RemoteTree tree = must(drive::list_tree(f.drive()));
    state::RemoteListing listing_in{.folders = std::move(tree.folders),
                                    .files = std::move(tree.files),
                                    .cursor = tree.cursor.value_or(0),
                                    .unreadable_ids = std::move(tree.unreadable_ids)};
    const auto t1 = Clock::now();
    const auto changes = must(root->provider->apply_full_listing(listing_in));
    const auto t2 = Clock::now();
    apply_local_changes(*root->provider, changes);
    const auto t3 = Clock::now();
    listing += std::chrono::duration<double>(t1 - t0).count();
    transaction += std::chrono::duration<double>(t2 - t1).count();
    placeholders += std::chrono::duration<double>(t3 - t2).count();
    state.PauseTiming();
    root.reset();
    state.ResumeTiming();
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["listing_s"] = listing / n;
  state.counters["transaction_s"] = transaction / n;
  state.counters["placeholders_s"] = placeholders / n;
}

// Page faults of this process so far: fresh memory costs one per page touched.
double minor_faults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_minflt);
}

void finish(benchmark::State& state, double cpu, std::optional<double> heap_mib = std::nullopt,
            std::optional<double> faults = std::nullopt) {
  const std::uint64_t bytes = setting("VELTO_BENCH_BYTES", 1ull << 30);
  const auto n = static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["cpu_s"] = cpu / n;
  if (heap_mib) state.counters["peak_heap_MiB"] = *heap_mib;
  if (faults) state.counters["faults"] = *faults / n;
}

void BM_FirstReadThroughMount(benchmark::State& state) {
  if (!ready(state)) return;
  auto& f = fixture();
  f.upload_big_file();
  ConnectedRoot root(f.service.drive(), f.fresh_folder());
  const std::uint64_t size = setting("VELTO_BENCH_BYTES", 1ull << 30);
  must(create_placeholder(root.provider->root(), "lecture.bin", f.big_id, state::ItemKind::File,
                          size, 1'700'000'000));
  const fs::path path = root.provider->root() / "lecture.bin";
  double cpu = 0, faults = 0;
  std::optional<RssSampler> heap;
  for (auto _ : state) {
    state.PauseTiming();
    must(dehydrate_placeholder(path));
    const double cpu0 = bench::self_cpu(), faults0 = minor_faults();
    if (!heap) heap.emplace();
    state.ResumeTiming();
    if (!bench::run({"/usr/bin/cat", path.string()})) {
      return state.SkipWithError("la lecture par un autre programme a échoué");
    }
    cpu += bench::self_cpu() - cpu0;
    faults += minor_faults() - faults0;
  }
  finish(state, cpu, heap->peak_heap_mib(), faults);
}

// The same fetch asked by the engine (hydrate_placeholder): the download into the store, without
// the read through the mount that a program adds.
void BM_HydratePlaceholder(benchmark::State& state) {
  if (!ready(state)) return;
  auto& f = fixture();
  f.upload_big_file();
  ConnectedRoot root(f.service.drive(), f.fresh_folder());
  const std::uint64_t size = setting("VELTO_BENCH_BYTES", 1ull << 30);
  must(create_placeholder(root.provider->root(), "lecture.bin", f.big_id, state::ItemKind::File,
                          size, 1'700'000'000));
  const fs::path path = root.provider->root() / "lecture.bin";
  double cpu = 0, faults = 0;
  for (auto _ : state) {
    state.PauseTiming();
    must(dehydrate_placeholder(path));
    const double cpu0 = bench::self_cpu(), faults0 = minor_faults();
    state.ResumeTiming();
    must(hydrate_placeholder(path));
    cpu += bench::self_cpu() - cpu0;
    faults += minor_faults() - faults0;
  }
  finish(state, cpu, std::nullopt, faults);
}

void BM_DownloadFileIntoMemory(benchmark::State& state) {
  if (!ready(state)) return;
  auto& f = fixture();
  f.upload_big_file();
  RssSampler heap;
  const double cpu0 = bench::self_cpu(), faults0 = minor_faults();
  for (auto _ : state) {
    must(drive::download_file(f.drive(), f.big_id,
                              [](ByteView block) { benchmark::DoNotOptimize(block.data()); }));
  }
  finish(state, bench::self_cpu() - cpu0, heap.peak_heap_mib(), minor_faults() - faults0);
}

// The same download written into a new plain file of the same disk, as the fetch of a cloud-only
// file writes it into the store: what a first read costs without the layer.
void BM_DownloadFileIntoNewFile(benchmark::State& state) {
  if (!ready(state)) return;
  auto& f = fixture();
  f.upload_big_file();
  const fs::path path = f.fresh_folder() / "copie.bin";
  double cpu = 0, faults = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::error_code ignored;
    fs::remove(path, ignored);
    const double cpu0 = bench::self_cpu(), faults0 = minor_faults();
    state.ResumeTiming();
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd) return state.SkipWithError("fichier impossible");
    off_t offset = 0;
    bool written = true;
    must(drive::download_file(f.drive(), f.big_id, [&](ByteView block) {
      for (std::size_t done = 0; written && done < block.size();) {
        const ssize_t n = ::pwrite(fd.get(), block.data() + done, block.size() - done, offset);
        written = n > 0;
        if (written) {
          done += static_cast<std::size_t>(n);
          offset += n;
        }
      }
    }));
    if (!written) return state.SkipWithError("écriture impossible");
    cpu += bench::self_cpu() - cpu0;
    faults += minor_faults() - faults0;
  }
  finish(state, cpu, std::nullopt, faults);
}

// One chunk's fetch and opening: download_file of a one-chunk file into memory.
void BM_OneChunkFetch(benchmark::State& state) {
  if (!ready(state)) return;
  auto& f = fixture();
  f.upload_one_chunk_file();
  for (auto _ : state) {
    must(drive::download_file(f.drive(), f.one_chunk_id,
                              [](ByteView block) { benchmark::DoNotOptimize(block.data()); }));
  }
}

// Another program's read of 4 KiB at `percent` of the cloud-only file (100: its last 100 bytes),
// dehydrated before each pass; the rest of the fetch finishes before the next pass, untimed.
void cloud_read_at(benchmark::State& state, std::uint64_t percent) {
  if (!ready(state)) return;
  auto& f = fixture();
  f.upload_big_file();
  static std::unique_ptr<ConnectedRoot> root;
  if (!root) {
    root = std::make_unique<ConnectedRoot>(f.service.drive(), f.fresh_folder());
    must(create_placeholder(root->provider->root(), "lecture.bin", f.big_id, state::ItemKind::File,
                            setting("VELTO_BENCH_BYTES", 1ull << 30), 1'700'000'000));
  }
  const fs::path path = root->provider->root() / "lecture.bin";
  const std::uint64_t size = setting("VELTO_BENCH_BYTES", 1ull << 30);
  const std::uint64_t at = percent >= 100 ? size - 100 : size / 100 * percent;
  for (auto _ : state) {
    state.PauseTiming();
    must(dehydrate_placeholder(path));
    state.ResumeTiming();
    if (!bench::run({"/usr/bin/dd", "status=none", "bs=4096", "count=1", "iflag=skip_bytes",
                     fmt::format("skip={}", at), "if=" + path.string(), "of=/dev/null"})) {
      return state.SkipWithError("la lecture par un autre programme a échoué");
    }
    state.PauseTiming();
    for (;;) {  // the fetch goes on to the end of the file
      auto info = placeholder_info(path);
      if (info && *info && (*info)->hydrated) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    state.ResumeTiming();
  }
}

void BM_CloudReadAtStart(benchmark::State& state) { cloud_read_at(state, 0); }
void BM_CloudReadAt90Percent(benchmark::State& state) { cloud_read_at(state, 90); }
void BM_CloudReadAtEnd(benchmark::State& state) { cloud_read_at(state, 100); }

void BM_RcloneCryptCat(benchmark::State& state) {
  auto& f = fixture();
  static const std::optional<std::string> problem = [&]() -> std::optional<std::string> {
    f.upload_big_file();
    if (auto failed = bench::set_up_rclone_crypt(f.dir.path())) return failed;
    if (!bench::run({"/usr/bin/rclone", "copyto", "--quiet", f.big_source.string(),
                     "vbench:lecture.bin"})) {
      return "rclone copyto a échoué";
    }
    return std::nullopt;
  }();
  if (problem) return state.SkipWithError(problem->c_str());
  double cpu = 0;
  for (auto _ : state) {
    auto used = bench::run({"/usr/bin/rclone", "cat", "vbench:lecture.bin"});
    if (!used) return state.SkipWithError("rclone cat a échoué");
    cpu += used->first;
  }
  finish(state, cpu);
}

}  // namespace
}  // namespace velto::sync

int main(int argc, char** argv) {
  using namespace velto::sync;
  benchmark::Initialize(&argc, argv);
  auto shape = [](benchmark::internal::Benchmark* b) {
    b->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
  };
  // Each group in alternating rounds (bench/ratios.py): the first sync against its listing,
  // then the reads of the large file against rclone's.
  velto::bench::register_rounds({
      {"BM_ListTreeAlone", BM_ListTreeAlone, shape},
      {"BM_InitialSync", BM_InitialSync, shape},
      {"BM_InitialSyncSplit", BM_InitialSyncSplit, shape},
  });
  velto::bench::register_rounds({
      {"BM_FirstReadThroughMount", BM_FirstReadThroughMount, shape},
      {"BM_HydratePlaceholder", BM_HydratePlaceholder, shape},
      {"BM_DownloadFileIntoMemory", BM_DownloadFileIntoMemory, shape},
      {"BM_DownloadFileIntoNewFile", BM_DownloadFileIntoNewFile, shape},
      {"BM_RcloneCryptCat", BM_RcloneCryptCat, shape},
  });
  // Reads far into a cloud-only file against one chunk's fetch and opening.
  velto::bench::register_rounds({
      {"BM_OneChunkFetch", BM_OneChunkFetch, shape},
      {"BM_CloudReadAtStart", BM_CloudReadAtStart, shape},
      {"BM_CloudReadAt90Percent", BM_CloudReadAt90Percent, shape},
      {"BM_CloudReadAtEnd", BM_CloudReadAtEnd, shape},
  });
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
