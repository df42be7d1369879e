// Cost of going through the cloud-files mount instead of the folder's files directly (reached
// through a descriptor of the folder taken before it is mounted over): a
// sequential read of a 1 GiB hydrated file, and a walk with stat of 100,000 entries, each
// measured on the mount and on the folder's files side by side; and a shared memory map of 256 MB
// (and 32 MB) written whole and synced, on the mount and in a plain folder of the same disk.
//
// The "Warm" runs repeat on a live mount, with the kernel's caches of the mount filled (the
// usual case: a program reading a file again, a file manager listing a folder again); the
// "Cold" runs connect anew before each pass, so every request goes through the layer.
//
// These runs count wall time: the work is done by the kernel and the layer's threads as much as
// by the thread that reads or walks.
//
// The reads have a peer: another FUSE file system serving the same bytes from its own cache on
// the same disk, an rclone mount of a copy of the file with its full file cache, filled before
// the runs. "PeerWarm" reads it on a live mount, "PeerCold" mounts it anew before each pass (its
// cache kept), so that the two FUSE costs compare without the disk's.
//
// Then a 1 GiB cloud-only file, served by a provider from memory at full speed in 4 MiB pieces,
// read by another program: its first 4 KiB (`head -c 4096`) and all of it (`cat`), each pass on
// a placeholder made anew. Beside them, what the provider alone takes (the same loop handing its
// pieces to a buffer) and what the fetch takes with nobody reading (the provider writing into
// the folder through the layer).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "drive-core/base/testing/scratch_folder.h"
#include "platform/cloudfiles/callbacks.h"
#include "platform/cloudfiles/connection.h"
#include "platform/cloudfiles/placeholder.h"
#include "platform/cloudfiles/sync_root_registry.h"

namespace velto::cloudfiles {
namespace {
namespace fs = std::filesystem;

constexpr std::size_t kFileSize = std::size_t{1} << 30;
constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 999;  // with the folders: 100,000 entries
constexpr std::size_t kPiece = std::size_t{4} << 20;
constexpr std::string_view kCloudIdentity = "nuage";

using Clock = std::chrono::steady_clock;

// The provider's own work for one file: each piece copied out of memory into a staging buffer,
// as a provider that decrypts would, then handed over. Stops when `hand` returns false.
template <class Hand>
void serve_from_memory(const Bytes& source, Hand hand) {
  std::vector<std::uint8_t> staging(kPiece);
  for (std::size_t at = 0; at < source.size(); at += kPiece) {
    const std::size_t n = std::min(kPiece, source.size() - at);
    std::memcpy(staging.data(), source.data() + at, n);
    if (!hand(at, ByteView(staging.data(), n))) return;
  }
}

// Serves the cloud-only file from memory; every other fetch is refused (the other benchmarks
// read plain, hydrated content). Records how long its last fetch took to its first piece and to
// its end, its writes through the layer included.
class MemoryProvider : public SyncCallbacks {
 public:
  Bytes source;
  std::atomic<double> first_piece_ms{0};
  std::atomic<double> total_ms{0};

  void fetch_data(const FetchDataRequest& request, const Ticket& t) override {
    if (std::string_view(reinterpret_cast<const char*>(request.identity.data()),
                         request.identity.size()) != kCloudIdentity) {
      (void)t.transfer_failure(Status::InvalidRequest);
      return;
    }
    const auto start = Clock::now();
    const auto ms = [&] {
      return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    };
    bool first = true;
    serve_from_memory(source, [&](std::size_t at, ByteView piece) {
      if (!t.transfer_data(at, piece)) return false;
      (void)t.report_progress(source.size(), at + piece.size());
      if (first) first_piece_ms = ms();
      first = false;
      return true;
    });
    total_ms = ms();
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

// Spawns `argv` without waiting for it; its output thrown away. Exits when it cannot start.
pid_t spawn_quietly(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    std::cerr << argv[0] << " ne démarre pas\n";
    std::exit(1);
  }
  return pid;
}

// The peer: rclone serving `source` at `mount_point` with its full file cache in `cache`.
struct PeerMount {
  fs::path source;
  fs::path mount_point;
  fs::path cache;
  fs::path config;  // empty: nothing of the machine's own configuration
  pid_t pid = -1;

  void mount() {
    unmount();
    pid = spawn_quietly({"rclone", "mount", "--config", config.string(), "--cache-dir",
                         cache.string(), "--vfs-cache-mode", "full", source.string(),
                         mount_point.string()});
    constexpr long kFuseMagic = 0x65735546;
    for (int i = 0; i < 1000; ++i) {
      struct statfs st {};
      if (::statfs(mount_point.c_str(), &st) == 0 && st.f_type == kFuseMagic) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::cerr << "rclone mount ne monte pas\n";
    std::exit(1);
  }
  void unmount() {
    if (pid < 0) return;
    pid_t helper = spawn_quietly({"fusermount3", "-u", "-z", mount_point.string()});
    int status = 0;
    while (::waitpid(helper, &status, 0) < 0 && errno == EINTR) {
    }
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
  }
};

struct Setup {
  velto::testing::ScratchFolder scratch;
  fs::path root;
  fs::path store;   // the folder itself, under the mount
  int folder = -1;  // the folder, opened before the first connect
  fs::path plain;   // a plain folder beside them
  std::shared_ptr<MemoryProvider> provider = std::make_shared<MemoryProvider>();
  std::unique_ptr<SyncConnection> connection;
  PeerMount peer;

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

// Runs `argv` in another process, its output thrown away, and waits for it.
void run_quietly(std::vector<std::string> argv) {
  const std::string name = argv[0];
  const pid_t pid = spawn_quietly(std::move(argv));
  int status = -1;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::cerr << name << " a échoué\n";
    std::exit(1);
  }
}

// The cloud-only file, made anew (a new inode, nothing of it cached) and dehydrated.
fs::path fresh_cloud_file() {
  auto made = create_placeholder(g_setup->root, "nuage.bin", as_bytes(kCloudIdentity), false,
                                 kFileSize, 1'700'000'000);
  if (!made) {
    std::cerr << made.error().chain_text() << "\n";
    std::exit(1);
  }
  return g_setup->root / "nuage.bin";
}

// Waits for the end of a fetch that goes on after the program read what it wanted.
void finish_fetch(const fs::path& file) {
  if (auto done = hydrate_placeholder(file); !done) {
    std::cerr << done.error().chain_text() << "\n";
    std::exit(1);
  }
}

void BM_ProviderFirstPiece(benchmark::State& state) {
  std::vector<std::uint8_t> sink(kPiece);
  for (auto _ : state) {
    serve_from_memory(g_setup->provider->source, [&](std::size_t, ByteView piece) {
      std::memcpy(sink.data(), piece.data(), piece.size());
      return false;
    });
    benchmark::DoNotOptimize(sink.data());
  }
}

void BM_ProviderWhole(benchmark::State& state) {
  std::vector<std::uint8_t> sink(kPiece);
  for (auto _ : state) {
    serve_from_memory(g_setup->provider->source, [&](std::size_t, ByteView piece) {
      std::memcpy(sink.data(), piece.data(), piece.size());
      benchmark::ClobberMemory();
      return true;
    });
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

// A program's first 4 KiB of a hydrated file through the mount: what starting the program and
// one read cost without any fetch.
void BM_HydratedFirstByte(benchmark::State& state) {
  const std::string path = (g_setup->root / "gros.bin").native();
  for (auto _ : state) run_quietly({"head", "-c", "4096", path});
}

void BM_CloudFirstByte(benchmark::State& state) {
  double provider_first = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path file = fresh_cloud_file();
    state.ResumeTiming();
    run_quietly({"head", "-c", "4096", file.native()});
    state.PauseTiming();
    finish_fetch(file);
    provider_first += g_setup->provider->first_piece_ms;
    state.ResumeTiming();
  }
  state.counters["fournisseur_1er_ms"] = provider_first / static_cast<double>(state.iterations());
}

void BM_CloudWholeRead(benchmark::State& state) {
  double provider_total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path file = fresh_cloud_file();
    state.ResumeTiming();
    run_quietly({"cat", file.native()});
    state.PauseTiming();
    provider_total += g_setup->provider->total_ms;
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
  state.counters["fournisseur_ms"] = provider_total / static_cast<double>(state.iterations());
}

// The fetch alone, nobody reading: the provider's pieces written into the store.
void BM_CloudFetchAlone(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path file = fresh_cloud_file();
    state.ResumeTiming();
    finish_fetch(file);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

void BM_ReadDirect(benchmark::State& s) { read_bench(s, g_setup->store / "gros.bin", false); }
void BM_ReadMountWarm(benchmark::State& s) { read_bench(s, g_setup->root / "gros.bin", false); }
void BM_ReadMountCold(benchmark::State& s) { read_bench(s, g_setup->root / "gros.bin", true); }
void BM_ReadPeerWarm(benchmark::State& s) {
  read_bench(s, g_setup->peer.mount_point / "gros.bin", false);
}
void BM_ReadPeerCold(benchmark::State& s) {
  for (auto _ : s) {
    s.PauseTiming();
    g_setup->peer.mount();
    s.ResumeTiming();
    benchmark::DoNotOptimize(read_all(g_setup->peer.mount_point / "gros.bin"));
  }
  s.SetBytesProcessed(static_cast<std::int64_t>(s.iterations() * kFileSize));
}
void BM_WalkDirect(benchmark::State& s) { walk_bench(s, g_setup->store, false); }
void BM_WalkMountWarm(benchmark::State& s) { walk_bench(s, g_setup->root, false); }
void BM_WalkMountCold(benchmark::State& s) { walk_bench(s, g_setup->root, true); }

void BM_MmapCycleDirect(benchmark::State& s) { mmap_bench(s, g_setup->plain / "carte.bin"); }
void BM_MmapCycleMount(benchmark::State& s) { mmap_bench(s, g_setup->root / "carte.bin"); }

BENCHMARK(BM_ReadDirect)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_ReadMountWarm)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_ReadMountCold)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ReadPeerWarm)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_ReadPeerCold)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_WalkDirect)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_WalkMountWarm)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_WalkMountCold)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
// The size in MB; the first cycle of a run includes making the file's pages.
BENCHMARK(BM_MmapCycleDirect)->Unit(benchmark::kMillisecond)->Arg(32)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_MmapCycleDirect)
    ->Unit(benchmark::kMillisecond)
    ->Arg(256)
    ->Iterations(4)
    ->UseRealTime();
BENCHMARK(BM_MmapCycleMount)->Unit(benchmark::kMillisecond)->Arg(32)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_MmapCycleMount)->Unit(benchmark::kMillisecond)->Arg(256)->Iterations(4)->UseRealTime();
BENCHMARK(BM_ProviderFirstPiece)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_ProviderWhole)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_HydratedFirstByte)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_CloudFirstByte)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_CloudWholeRead)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_CloudFetchAlone)->Unit(benchmark::kMillisecond)->Iterations(5);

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
  // Made in the folder while nothing is connected: the folder keeps it, mounted over or not.
  make_entries(setup.root);
  setup.folder = ::open(setup.root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  setup.store = "/proc/self/fd/" + std::to_string(setup.folder);
  setup.provider->source.resize(kFileSize);
  for (std::size_t i = 0; i < kFileSize; ++i) {
    setup.provider->source[i] = static_cast<std::uint8_t>(i * 131 + (i >> 20));
  }
  // The peer's copy of the large file, its cache filled by one read through it.
  setup.peer.source = setup.scratch.path() / "pair-source";
  setup.peer.mount_point = setup.scratch.path() / "pair";
  setup.peer.cache = setup.scratch.path() / "pair-cache";
  setup.peer.config = setup.scratch.path() / "rclone.conf";
  fs::create_directories(setup.peer.source);
  fs::create_directories(setup.peer.mount_point);
  fs::copy_file(setup.root / "gros.bin", setup.peer.source / "gros.bin");
  { std::ofstream(setup.peer.config.string()); }
  setup.peer.mount();
  if (read_all(setup.peer.mount_point / "gros.bin") != kFileSize) {
    std::cerr << "lecture par rclone incomplète\n";
    return 1;
  }
  g_setup = &setup;
  setup.connect();
  benchmark::RunSpecifiedBenchmarks();
  setup.peer.unmount();
  setup.connection.reset();
  benchmark::Shutdown();
  return 0;
}
