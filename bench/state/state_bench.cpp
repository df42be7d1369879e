// The state database on a tree of 100,000 items (10,000 folders, 90,000 files): a full listing
// into an empty and into a full database, next to the floor of bare prepared inserts of the
// same rows in one transaction, and the lookups the engine makes per call; and a listing of one
// folder holding 20,000 files. The listings and the floor run in alternating rounds
// (VELTO_BENCH_ROUNDS, default 5); `bench/ratios.py out.json
// BM_FullListingIntoEmptyDb/BM_FloorPreparedInserts` gives the ratio of their medians.
// BM_StagedListingIntoEmptyDb adds what a listing now writes and reads besides: its sealed
// records kept page by page while the service lists, and read back by the walk.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/support/bench_checks.h"
#include "bench/support/rounds.h"
#include "drive-core/base/fatal.h"
#include "drive-core/base/testing/scratch_folder.h"
#include "drive-core/sqlite/connection.h"
#include "drive-core/sqlite/transaction.h"
#include "drive-sync/state_db.h"

namespace velto::state {
namespace {

constexpr int kFolders = 10'000;  // the root included
constexpr int kFiles = 90'000;
constexpr int kFanOut = 10;  // sub-folders per folder: the tree is five levels deep

using bench::must;

std::string uuid(std::mt19937_64& random) {
  const std::uint64_t hi = random(), lo = random();
  return fmt::format("{:08x}-{:04x}-4{:03x}-{:04x}-{:012x}", hi >> 32, (hi >> 16) & 0xffff,
                     hi & 0xfff, 0x8000 | ((lo >> 48) & 0x3fff), lo & 0xffffffffffff);
}

struct Tree {
  RemoteListing listing;
  std::vector<std::string> paths;  // of a sample of files, for resolve_path
};

const Tree& tree() {
  static const Tree built = [] {
    Tree t;
    std::mt19937_64 random(5);
    std::vector<std::string> folder_paths(kFolders);
    for (int k = 0; k < kFolders; ++k) {
      drive::RemoteFolder folder{uuid(random), "", std::nullopt, 1'700'000'000};
      if (k > 0) {
        const int parent = (k - 1) / kFanOut;
        folder.parent_id = t.listing.folders[parent].id;
        folder.name = fmt::format("Dossier {}", k);
        folder_paths[k] = (parent == 0 ? "" : folder_paths[parent] + "\\") + folder.name;
      }
      t.listing.folders.push_back(std::move(folder));
    }
    for (int j = 0; j < kFiles; ++j) {
      const int in = j % kFolders;
      drive::RemoteFile file{uuid(random),
                             t.listing.folders[in].id,
                             fmt::format("Fichier {}.txt", j),
                             std::uint64_t(j) * 1000,
                             1'700'000'000,
                             1};
      if (j % 97 == 0) {
        t.paths.push_back((in == 0 ? "" : folder_paths[in] + "\\") + file.name);
      }
      t.listing.files.push_back(std::move(file));
    }
    t.listing.cursor = 42;
    return t;
  }();
  return built;
}

// A scratch folder that hands out a new database file name on every call.
class Scratch {
 public:
  std::filesystem::path fresh_db() { return folder_.file(fmt::format("state-{}.db", ++count_)); }

 private:
  velto::testing::ScratchFolder folder_;
  int count_ = 0;
};

void report(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations() * (kFolders + kFiles));
}

// The floor: the same 100,000 rows, one prepared INSERT bound and run per row, one transaction,
// on a file opened like the state database.
void BM_FloorPreparedInserts(benchmark::State& state) {
  const Tree& t = tree();
  Scratch scratch;
  for (auto _ : state) {
    state.PauseTiming();
    const auto path = scratch.fresh_db();
    { auto created = must(open_state_db(path)); }
    auto db =
        must(sqlite::Connection::open(path, {.flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                                                      SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX}));
    must(db.execute_batch(
        "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA cache_size = -32768;"));
    state.ResumeTiming();

    auto tx = must(sqlite::Transaction::begin(db));
    auto insert =
        must(db.prepare("INSERT INTO items (id, kind, parent_id, name, size, remote_ts) VALUES (?, "
                        "?, ?, ?, ?, ?)"));
    for (const auto& f : t.listing.folders) {
      must(insert.bind_all(f.id, "folder", f.parent_id, f.name, std::int64_t{0},
                           std::int64_t(f.created_at)));
      must(insert.run());
      insert.reset();
    }
    for (const auto& f : t.listing.files) {
      must(insert.bind_all(f.id, "file", f.folder_id, f.name, std::int64_t(f.size),
                           std::int64_t(f.created_at)));
      must(insert.run());
      insert.reset();
    }
    must(tx.commit());
  }
  report(state);
}

void BM_FullListingIntoEmptyDb(benchmark::State& state) {
  const Tree& t = tree();
  Scratch scratch;
  for (auto _ : state) {
    state.PauseTiming();
    auto db = must(open_state_db(scratch.fresh_db()));
    state.ResumeTiming();
    auto changes = must(db.apply_full_listing(t.listing));
    if (changes.size() != static_cast<std::size_t>(kFolders + kFiles)) fatal("listing");
  }
  report(state);
}

// The sealed records of the same tree as a listing keeps them while the service lists: base64
// texts of the sizes the service sends (a wrapped key of 72 bytes, a sealed name of 60).
struct Sealed {
  std::vector<SealedFolder> folders;
  std::vector<SealedFile> files;
};
const Sealed& sealed() {
  static const Sealed built = [] {
    Sealed s;
    const std::string key(96, 'K'), name(80, 'N');
    for (const auto& f : tree().listing.folders) {
      s.folders.push_back(
          {f.id, f.parent_id, key, f.parent_id ? std::optional(name) : std::nullopt, f.created_at});
    }
    for (const auto& f : tree().listing.files) {
      s.files.push_back({f.id, f.folder_id, key, name, f.size + 45, 1, f.created_at});
    }
    return s;
  }();
  return built;
}

// The whole listing as the engine runs it into an empty database, less the network and the
// decryption: the sealed records staged in pages of 1,000, read back in batches of 1,000 as the
// walk reads them (every folder twice, the folders by parent, the files), the listing applied,
// the records cleared.
void BM_StagedListingIntoEmptyDb(benchmark::State& state) {
  const Tree& t = tree();
  const Sealed& s = sealed();
  constexpr std::size_t kPage = 1000;
  double staging = 0, reading = 0, applying = 0, clearing = 0;
  Scratch scratch;
  for (auto _ : state) {
    state.PauseTiming();
    auto db = must(open_state_db(scratch.fresh_db()));
    state.ResumeTiming();
    using Clock = std::chrono::steady_clock;
    const auto t0 = Clock::now();
    must(db.clear_staged_listing());
    std::vector<SealedFolder> folders;
    std::vector<SealedFile> files;
    for (std::size_t i = 0; i < s.folders.size() + s.files.size(); ++i) {
      if (i < s.folders.size()) {
        folders.push_back(s.folders[i]);
      } else {
        files.push_back(s.files[i - s.folders.size()]);
      }
      if (folders.size() + files.size() == kPage || i + 1 == s.folders.size() + s.files.size()) {
        must(db.stage_listing_page(folders, files));
        folders.clear();
        files.clear();
      }
    }
    const auto t1 = Clock::now();
    std::size_t read = 0;
    // Every folder twice (the root's records, then those no path reaches), then each one's
    // children.
    for (int scan = 0; scan < 2; ++scan) {
      for (std::int64_t after = 0;;) {
        auto batch = must(db.staged_folders(std::nullopt, after, kPage));
        if (batch.size() < kPage) break;
        after = batch.back().position;
      }
    }
    for (const auto& f : t.listing.folders) {
      for (std::int64_t after = 0;;) {
        auto batch = must(db.staged_folders(f.id, after, kPage));
        read += batch.size();
        if (batch.size() < kPage) break;
        after = batch.back().position;
      }
    }
    for (std::int64_t after = 0;;) {
      auto batch = must(db.staged_files(after, kPage));
      read += batch.size();
      if (batch.size() < kPage) break;
      after = batch.back().position;
    }
    if (read + 1 != static_cast<std::size_t>(kFolders + kFiles)) fatal("relecture");
    const auto t2 = Clock::now();
    auto changes = must(db.apply_full_listing(t.listing));
    if (changes.size() != static_cast<std::size_t>(kFolders + kFiles)) fatal("listing");
    const auto t3 = Clock::now();
    must(db.clear_staged_listing());
    const auto t4 = Clock::now();
    staging += std::chrono::duration<double>(t1 - t0).count();
    reading += std::chrono::duration<double>(t2 - t1).count();
    applying += std::chrono::duration<double>(t3 - t2).count();
    clearing += std::chrono::duration<double>(t4 - t3).count();
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["staging_s"] = staging / n;
  state.counters["reading_s"] = reading / n;
  state.counters["applying_s"] = applying / n;
  state.counters["clearing_s"] = clearing / n;
  report(state);
}

void BM_FullListingIntoFullDb(benchmark::State& state) {
  const Tree& t = tree();
  Scratch scratch;
  auto db = must(open_state_db(scratch.fresh_db()));
  must(db.apply_full_listing(t.listing));
  for (auto _ : state) {
    auto changes = must(db.apply_full_listing(t.listing));
    if (!changes.empty()) fatal("listing");
  }
  report(state);
}

// One folder of 20,000 files: every Created path checks that no earlier sibling has the same
// name, one indexed lookup per item.
void BM_FlatListingIntoEmptyDb(benchmark::State& state) {
  constexpr int kFlatFiles = 20'000;
  static const RemoteListing flat = [] {
    RemoteListing listing;
    std::mt19937_64 random(7);
    listing.folders.push_back({uuid(random), "", std::nullopt, 1'700'000'000});
    for (int j = 0; j < kFlatFiles; ++j) {
      listing.files.push_back({uuid(random), listing.folders[0].id,
                               fmt::format("Fichier {}.txt", j), 1000, 1'700'000'000, 1});
    }
    return listing;
  }();
  Scratch scratch;
  for (auto _ : state) {
    state.PauseTiming();
    auto db = must(open_state_db(scratch.fresh_db()));
    state.ResumeTiming();
    auto changes = must(db.apply_full_listing(flat));
    if (changes.size() != static_cast<std::size_t>(kFlatFiles + 1)) fatal("listing");
  }
  state.SetItemsProcessed(state.iterations() * (kFlatFiles + 1));
}

// A full database shared by the per-call lookups.
StateDb& full_db() {
  static Scratch scratch;
  static StateDb db = [] {
    auto opened = must(open_state_db(scratch.fresh_db()));
    must(opened.apply_full_listing(tree().listing));
    return opened;
  }();
  return db;
}

void BM_GetItem(benchmark::State& state) {
  StateDb& db = full_db();
  const auto& files = tree().listing.files;
  std::size_t i = 0;
  for (auto _ : state) {
    auto item = must(db.get_item(files[i].id));
    benchmark::DoNotOptimize(item);
    i = (i + 7919) % files.size();
  }
}

void BM_ListChildren(benchmark::State& state) {
  StateDb& db = full_db();
  const auto& folders = tree().listing.folders;
  std::size_t i = 0;
  for (auto _ : state) {
    auto children = must(db.list_children(folders[i].id));  // 9 files, and 10 folders above
    benchmark::DoNotOptimize(children);
    i = (i + 7919) % folders.size();
  }
}

void BM_ResolvePath(benchmark::State& state) {
  StateDb& db = full_db();
  const auto& paths = tree().paths;
  std::size_t i = 0;
  for (auto _ : state) {
    auto item = must(db.resolve_path(paths[i]));
    if (!item) fatal("resolve_path");
    i = (i + 1) % paths.size();
  }
}

BENCHMARK(BM_GetItem)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ListChildren)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ResolvePath)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velto::state

int main(int argc, char** argv) {
  using namespace velto::state;
  benchmark::Initialize(&argc, argv);
  // The listings and their floor in alternating rounds (bench/ratios.py).
  auto shape = [](benchmark::internal::Benchmark* b) {
    b->Unit(benchmark::kMillisecond)->Iterations(1);
  };
  velto::bench::register_rounds({
      {"BM_FloorPreparedInserts", BM_FloorPreparedInserts, shape},
      {"BM_FullListingIntoEmptyDb", BM_FullListingIntoEmptyDb, shape},
      {"BM_StagedListingIntoEmptyDb", BM_StagedListingIntoEmptyDb, shape},
      {"BM_FullListingIntoFullDb", BM_FullListingIntoFullDb, shape},
      {"BM_FlatListingIntoEmptyDb", BM_FlatListingIntoEmptyDb, shape},
  });
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
