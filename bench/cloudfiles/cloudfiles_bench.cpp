// Cost of going through the cloud-files mount instead of the backing store directly: a
// sequential read of a 1 GiB hydrated file, and a walk with stat of 100,000 entries, each
// measured on the mount and on the store side by side; and a shared memory map of 256 MB (and
// 32 MB) written whole and synced, on the mount and in a plain folder of the same disk.
//
// The "Warm" runs repeat on a live mount, with the kernel's caches of the mount filled (the
// usual case: a program reading a file again, a file manager listing a folder again); the
// "Cold" runs connect anew before each pass, so every request goes through the layer.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <vector>

#include "drive-core/base/testing/scratch_folder.h"
#include "platform/cloudfiles/callbacks.h"
#include "platform/cloudfiles/connection.h"
#include "platform/cloudfiles/sync_root_registry.h"

namespace velto::cloudfiles {
namespace {
namespace fs = std::filesystem;

constexpr std::size_t kFileSize = std::size_t{1} << 30;
constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 999;  // with the folders: 100,000 entries

// The benchmarks read plain, hydrated content: the provider is never asked anything.
class IdleProvider : public SyncCallbacks {
 public:
  void fetch_data(const FetchDataRequest&, const Ticket& t) override {
    (void)t.transfer_failure(Status::InvalidRequest);
  }
  void notify_delete(const DeleteRequest&, const Ticket& t) override {
    (void)t.acknowledge(Status::Success);
  }
  void notify_rename(const RenameRequest&, const Ticket& t) override {
    (void)t.acknowledge(Status::Success);
  }
  void notify_dehydrate(const CallbackRequest&, const Ticket& t) override {
    (void)t.acknowledge(Status::Success);
  }
  void state_changed(const std::vector<fs::path>&) override {}
};

struct Setup {
  velto::testing::ScratchFolder scratch;
  fs::path root;
  fs::path store;
  fs::path plain;  // a plain folder beside them
  std::shared_ptr<IdleProvider> provider = std::make_shared<IdleProvider>();
  std::unique_ptr<SyncConnection> connection;

  void connect() {
    connection.reset();
    auto made = connect_sync_root(root, provider);
    if (!made) {
      std::cerr << made.error().chain_text() << "\n";
      std::exit(1);
    }
    connection = std::move(*made);
  }
};

Setup* g_setup = nullptr;

void make_entries(const fs::path& root) {
  std::vector<char> block(1 << 20);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
  int fd = ::open((root / "gros.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  for (std::size_t written = 0; written < kFileSize; written += block.size()) {
    if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) {
      std::cerr << "écriture de gros.bin impossible\n";
      std::exit(1);
    }
  }
  ::close(fd);
  for (int d = 0; d < kFolders; ++d) {
    const fs::path folder = root / "arbre" / ("dossier-" + std::to_string(d));
    fs::create_directories(folder);
    for (int f = 0; f < kFilesPerFolder; ++f) {
      int file =
          ::open((folder / ("fichier-" + std::to_string(f))).c_str(), O_WRONLY | O_CREAT, 0644);
      ::close(file);
    }
  }
}

std::uint64_t read_all(const fs::path& path) {
  static std::vector<char> buffer(1 << 20);
  int fd = ::open(path.c_str(), O_RDONLY);
  std::uint64_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n <= 0) break;
    total += static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  return total;
}

// Counts the entries below `folder`, with an lstat of each, as `find -ls` would.
std::uint64_t walk(const fs::path& folder) {
  std::uint64_t entries = 0;
  std::vector<fs::path> pending{folder};
  while (!pending.empty()) {
    fs::path current = std::move(pending.back());
    pending.pop_back();
    DIR* dir = ::opendir(current.c_str());
    if (dir == nullptr) continue;
    while (dirent* d = ::readdir(dir)) {
      if (d->d_name[0] == '.' &&
          (d->d_name[1] == 0 || (d->d_name[1] == '.' && d->d_name[2] == 0))) {
        continue;
      }
      struct stat st {};
      if (::fstatat(::dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      ++entries;
      if (S_ISDIR(st.st_mode)) pending.push_back(current / d->d_name);
    }
    ::closedir(dir);
  }
  return entries;
}

void read_bench(benchmark::State& state, const fs::path& path, bool reconnect) {
  for (auto _ : state) {
    if (reconnect) {
      state.PauseTiming();
      g_setup->connect();
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(read_all(path));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

void walk_bench(benchmark::State& state, const fs::path& folder, bool reconnect) {
  std::uint64_t entries = 0;
  for (auto _ : state) {
    if (reconnect) {
      state.PauseTiming();
      g_setup->connect();
      state.ResumeTiming();
    }
    entries = walk(folder);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * entries));
  state.counters["entrees"] = static_cast<double>(entries);
}

// Maps `path` (made `size` bytes long) shared, writes every byte, syncs and unmaps it, as a
// program editing a large file in place through a map does.
void mmap_bench(benchmark::State& state, const fs::path& path) {
  const auto size = static_cast<std::size_t>(state.range(0)) << 20;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    state.SkipWithError("fichier impossible");
    return;
  }
  int round = 0;
  for (auto _ : state) {
    void* map = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
      state.SkipWithError("mmap impossible");
      break;
    }
    std::memset(map, ++round, size);
    if (::msync(map, size, MS_SYNC) != 0) state.SkipWithError("msync impossible");
    ::munmap(map, size);
  }
  ::close(fd);
  ::unlink(path.c_str());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void BM_ReadDirect(benchmark::State& s) { read_bench(s, g_setup->store / "gros.bin", false); }
void BM_ReadMountWarm(benchmark::State& s) { read_bench(s, g_setup->root / "gros.bin", false); }
void BM_ReadMountCold(benchmark::State& s) { read_bench(s, g_setup->root / "gros.bin", true); }
void BM_WalkDirect(benchmark::State& s) { walk_bench(s, g_setup->store, false); }
void BM_WalkMountWarm(benchmark::State& s) { walk_bench(s, g_setup->root, false); }
void BM_WalkMountCold(benchmark::State& s) { walk_bench(s, g_setup->root, true); }

void BM_MmapCycleDirect(benchmark::State& s) { mmap_bench(s, g_setup->plain / "carte.bin"); }
void BM_MmapCycleMount(benchmark::State& s) { mmap_bench(s, g_setup->root / "carte.bin"); }

BENCHMARK(BM_ReadDirect)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ReadMountWarm)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ReadMountCold)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_WalkDirect)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_WalkMountWarm)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_WalkMountCold)->Unit(benchmark::kMillisecond)->Iterations(3);
// The size in MB; the first cycle of a run includes making the file's pages.
BENCHMARK(BM_MmapCycleDirect)->Unit(benchmark::kMillisecond)->Arg(32)->MinTime(2.0);
BENCHMARK(BM_MmapCycleDirect)->Unit(benchmark::kMillisecond)->Arg(256)->Iterations(4);
BENCHMARK(BM_MmapCycleMount)->Unit(benchmark::kMillisecond)->Arg(32)->MinTime(2.0);
BENCHMARK(BM_MmapCycleMount)->Unit(benchmark::kMillisecond)->Arg(256)->Iterations(4);

}  // namespace
}  // namespace velto::cloudfiles

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  using namespace velto::cloudfiles;
  benchmark::Initialize(&argc, argv);
  Setup setup;
  setup.root = setup.scratch.path() / "Velto-Drive";
  setup.plain = setup.scratch.path() / "ordinaire";
  fs::create_directories(setup.plain);
  ::setenv("XDG_DATA_HOME", (setup.scratch.path() / "data").c_str(), 1);
  SyncRootRegistration registration;
  registration.id = "Velto-Drive!" + user_security_id() + "!banc";
  registration.path = setup.root;
  registration.display_name = "Velto-Drive";
  registration.version = "0.2.1";
  if (auto made = register_sync_root(registration); !made) {
    std::cerr << made.error().chain_text() << "\n";
    return 1;
  }
  setup.store = sync_root_info(registration.id).value()->backing_store;
  // Made in the folder while nothing is connected: the connection imports it into the store.
  make_entries(setup.root);
  g_setup = &setup;
  setup.connect();
  benchmark::RunSpecifiedBenchmarks();
  setup.connection.reset();
  benchmark::Shutdown();
  return 0;
}
