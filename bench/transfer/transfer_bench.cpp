// One large file (1 GiB, or VELTO_BENCH_BYTES) through the whole transfer path, side by side
// with what bounds it and with what a user would pick instead:
//   BM_SealOnly/threads    the file read in chunks and sealed in place, nothing sent: the upper
//                          bound of the upload (1 thread, and 8 as the upload uses);
//   BM_DriveUpload, BM_DriveDownload the drive's send_file and download_file through the local
//                          development service (a separate `velto-devservice` process with its
//                          store in a temporary folder) on loopback;
//   BM_RcloneCryptUpload/Download  rclone copying the same file into a local `crypt` remote over
//                          a temporary folder, configured through environment variables
//                          (every copy made in full: --ignore-times).
// Counters: cpu_s (this process, or rclone's), service_cpu_s (the service process), peak_rss_MiB
// (highest resident size seen during the run, this process or rclone's), peak_heap_MiB (highest
// number of bytes this process's allocations held during the run).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <malloc.h>  // mallinfo2
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "drive-core/api/server_discovery.h"
#include "drive-core/base/fatal.h"
#include "drive-core/base/testing/scratch_folder.h"
#include "drive-core/crypto/chunk_container.h"
#include "drive-core/crypto/random.h"
#include "drive-core/crypto/uuid.h"
#include "drive-core/drive/download.h"
#include "drive-core/drive/session.h"
#include "drive-core/drive/upload.h"

extern char** environ;

namespace {

using namespace velto;
namespace fs = std::filesystem;

constexpr std::string_view kUser = "banc";
constexpr std::string_view kPassword = "mot de passe du banc";

std::uint64_t file_bytes() {
  if (const char* v = std::getenv("VELTO_BENCH_BYTES")) return std::strtoull(v, nullptr, 10);
  return 1ull << 30;
}

double seconds(const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; }

double self_cpu() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return seconds(u.ru_utime) + seconds(u.ru_stime);
}

// CPU seconds of another process, from /proc.
double process_cpu(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string line;
  std::getline(in, line);
  auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields;
  std::string field;
  for (char c : line.substr(close + 2)) {
    if (c == ' ') {
      fields.push_back(field);
      field.clear();
    } else {
      field += c;
    }
  }
  // Fields 14 and 15 of the line (utime, stime) are the 12th and 13th after the name.
  if (fields.size() < 13) return 0;
  return (std::stod(fields[11]) + std::stod(fields[12])) / sysconf(_SC_CLK_TCK);
}

// Resident size of a process (this one by default), sampled while a benchmark runs, and for
// this process the bytes its allocations hold (the resident size also counts freed memory the
// allocator keeps from earlier benchmarks). A child's own peak from wait4 is no use: after
// posix_spawn it counts the parent's pages too.
class RssSampler {
 public:
  explicit RssSampler(std::string statm = "/proc/self/statm")
      : statm_(std::move(statm)), thread_([this](std::stop_token stop) {
          while (!stop.stop_requested()) {
            sample();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        }) {}
  double peak_mib() {
    stop();
    return peak_.load() / 1048576.0;
  }
  double peak_heap_mib() {
    stop();
    return peak_heap_.load() / 1048576.0;
  }

 private:
  void stop() {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    thread_.join();
    sample();
  }
  void sample() {
    peak_ = std::max(peak_.load(), current());
    if (statm_ == "/proc/self/statm") {
      struct mallinfo2 m = mallinfo2();
      peak_heap_ = std::max<std::uint64_t>(peak_heap_.load(), m.uordblks + m.hblkhd);
    }
  }

  std::uint64_t current() const {
    std::ifstream in(statm_);
    std::uint64_t size = 0, resident = 0;
    in >> size >> resident;
    return resident * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  }
  std::string statm_;
  std::atomic<std::uint64_t> peak_{0};
  std::atomic<std::uint64_t> peak_heap_{0};
  std::jthread thread_;
};

struct Child {
  pid_t pid = -1;
  int out = -1;  // its standard output
};

Child spawn(const std::vector<std::string>& args, bool capture) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int pipe_fds[2] = {-1, -1};
  if (capture) {
    check_invariant(::pipe(pipe_fds) == 0, "tube");
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  Child child;
  int rc = posix_spawn(&child.pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  check_invariant(rc == 0, "lancement d'un processus");
  if (capture) {
    ::close(pipe_fds[1]);
    child.out = pipe_fds[0];
  }
  return child;
}

// Runs a program to its end; its CPU seconds and peak resident size, or none when it failed.
std::optional<std::pair<double, double>> run(const std::vector<std::string>& args) {
  Child child = spawn(args, false);
  RssSampler rss(fmt::format("/proc/{}/statm", child.pid));
  int status = 0;
  rusage usage{};
  const bool ended = wait4(child.pid, &status, 0, &usage) >= 0;
  const double peak = rss.peak_mib();
  if (!ended || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return std::pair{seconds(usage.ru_utime) + seconds(usage.ru_stime), peak};
}

std::string read_line(int fd) {
  std::string line;
  char c = 0;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

struct Fixture {
  velto::testing::ScratchFolder dir;
  fs::path source;
  std::optional<std::string> failure;  // why the service benchmarks cannot run
  Child service;
  std::shared_ptr<drive::Drive> drive;
  std::string uploaded_id;

  Fixture() {
    source = dir.file("source.bin");
    write_source();
    start_service();
  }

  ~Fixture() {
    drive.reset();
    if (service.pid > 0) {
      ::kill(service.pid, SIGTERM);
      ::waitpid(service.pid, nullptr, 0);
    }
  }

  void write_source() {
    std::FILE* f = std::fopen(source.c_str(), "wb");
    check_invariant(f != nullptr, "fichier source");
    Bytes block(8 << 20);
    for (std::uint64_t left = file_bytes(); left > 0;) {
      crypto::fill_random(block);
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
      check_invariant(std::fwrite(block.data(), 1, n, f) == n, "écriture du fichier source");
      left -= n;
    }
    std::fclose(f);
  }

  void start_service() {
    service = spawn({VELTO_DEVSERVICE_PATH, "--data", dir.file("service").string(), "--instances",
                     "1", "--seed", fmt::format("{}:{}", kUser, kPassword)},
                    true);
    std::string master;
    for (std::string line; (line = read_line(service.out)).size();) {
      if (line.starts_with("maître : ")) master = line.substr(std::string("maître : ").size());
      if (line.starts_with("compte : ")) break;
    }
    if (master.empty()) {
      failure = "le service de développement ne crée pas de compte";
      return;
    }
    auto client = api::discover_servers(master);
    if (!client) {
      failure = client.error().display();
      return;
    }
    auto bundle = drive::unlock_account(**client, kUser, kPassword);
    if (!bundle) {
      failure = bundle.error().chain_text();
      return;
    }
    auto opened = drive::open_drive(*client, std::string(kUser), std::move(*bundle));
    if (!opened) {
      failure = opened.error().chain_text();
      return;
    }
    drive = *opened;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void finish(benchmark::State& state, double cpu, double peak_mib,
            std::optional<double> heap_mib = std::nullopt,
            std::optional<double> service_cpu = std::nullopt) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_bytes()));
  state.counters["cpu_s"] = cpu / static_cast<double>(state.iterations());
  state.counters["peak_rss_MiB"] = peak_mib;
  if (heap_mib) state.counters["peak_heap_MiB"] = *heap_mib;
  if (service_cpu) {
    state.counters["service_cpu_s"] = *service_cpu / static_cast<double>(state.iterations());
  }
}

// Reads the file chunk by chunk into container buffers and seals in place, as the upload's
// workers do, with `threads` workers and no network.
void BM_SealOnly(benchmark::State& state) {
  auto& f = fixture();
  const auto threads = static_cast<std::uint32_t>(state.range(0));
  const std::uint64_t size = file_bytes();
  const auto chunks = static_cast<std::uint32_t>(crypto::encrypted_size(size).chunk_count);
  const crypto::SecretKey key = crypto::random_key();
  const std::string file_id = crypto::new_uuid_string();
  RssSampler rss;
  const double cpu0 = self_cpu();
  for (auto _ : state) {
    std::atomic<std::uint32_t> next{0};
    std::vector<std::jthread> workers;
    for (std::uint32_t w = 0; w < threads; ++w) {
      workers.emplace_back([&] {
        int fd = ::open(f.source.c_str(), O_RDONLY);
        Bytes buffer;
        for (std::uint32_t i; (i = next.fetch_add(1)) < chunks;) {
          std::uint64_t start = std::uint64_t{i} * crypto::chunk_plain_size;
          std::size_t len = static_cast<std::size_t>(
              std::min<std::uint64_t>(size - start, crypto::chunk_plain_size));
          buffer.resize(crypto::chunk_container_size(len));
          auto plain = crypto::chunk_plaintext_area(buffer);
          check_invariant(::pread(fd, plain.data(), len, static_cast<off_t>(start)) ==
                              static_cast<ssize_t>(len),
                          "lecture");
          check_invariant(crypto::encrypt_chunk_into(key, file_id, i, plain, buffer).has_value(),
                          "scellement");
          benchmark::DoNotOptimize(buffer.data());
        }
        ::close(fd);
      });
    }
  }
  finish(state, self_cpu() - cpu0, rss.peak_mib(), rss.peak_heap_mib());
}

void BM_DriveUpload(benchmark::State& state) {
  auto& f = fixture();
  if (f.failure) return state.SkipWithError(f.failure->c_str());
  RssSampler rss;
  const double cpu0 = self_cpu();
  const double service0 = process_cpu(f.service.pid);
  for (auto _ : state) {
    static int uploads = 0;
    drive::SendFileRequest request{.parent_id = f.drive->root_folder_id(),
                                   .name = fmt::format("banc-{}.bin", ++uploads),
                                   .path = f.source,
                                   .mime = "application/octet-stream"};
    auto id = drive::send_file(*f.drive, request);
    if (!id) return state.SkipWithError(id.error().chain_text().c_str());
    f.uploaded_id = *id;
  }
  finish(state, self_cpu() - cpu0, rss.peak_mib(), rss.peak_heap_mib(),
         process_cpu(f.service.pid) - service0);
}

void BM_DriveDownload(benchmark::State& state) {
  auto& f = fixture();
  if (f.failure) return state.SkipWithError(f.failure->c_str());
  if (f.uploaded_id.empty()) return state.SkipWithError("aucun fichier envoyé");
  const fs::path target = f.dir.file("downloaded.bin");
  RssSampler rss;
  const double cpu0 = self_cpu();
  const double service0 = process_cpu(f.service.pid);
  for (auto _ : state) {
    std::FILE* out = std::fopen(target.c_str(), "wb");
    auto meta = drive::download_file(*f.drive, f.uploaded_id, [out](ByteView block) {
      std::fwrite(block.data(), 1, block.size(), out);
    });
    std::fclose(out);
    if (!meta) return state.SkipWithError(meta.error().chain_text().c_str());
  }
  finish(state, self_cpu() - cpu0, rss.peak_mib(), rss.peak_heap_mib(),
         process_cpu(f.service.pid) - service0);
  if (!run({"/usr/bin/cmp", "-s", f.source.string(), target.string()})) {
    state.SkipWithError("le fichier reçu diffère de l'original");
  }
}

// rclone's local crypt remote "vbench" over a temporary folder; set up once.
std::optional<std::string> rclone_setup() {
  static std::optional<std::string> problem = []() -> std::optional<std::string> {
    auto& f = fixture();
    const fs::path store = f.dir.file("rclone-store");
    fs::create_directories(store);
    // rclone wants its password obscured; ask it to do so.
    Child obscure = spawn({"/usr/bin/rclone", "obscure", "mot de passe du banc"}, true);
    std::string obscured = read_line(obscure.out);
    ::waitpid(obscure.pid, nullptr, 0);
    if (obscured.empty()) return "rclone obscure a échoué";
    const fs::path config = f.dir.file("rclone.conf");
    std::ofstream(config) << "";
    ::setenv("RCLONE_CONFIG", config.c_str(), 1);
    ::setenv("RCLONE_CONFIG_VBENCH_TYPE", "crypt", 1);
    ::setenv("RCLONE_CONFIG_VBENCH_REMOTE", store.c_str(), 1);
    ::setenv("RCLONE_CONFIG_VBENCH_PASSWORD", obscured.c_str(), 1);
    return std::nullopt;
  }();
  return problem;
}

void rclone_copy(benchmark::State& state, const std::string& from, const std::string& to) {
  if (auto problem = rclone_setup()) return state.SkipWithError(problem->c_str());
  double cpu = 0, peak = 0;
  for (auto _ : state) {
    auto used = run({"/usr/bin/rclone", "copyto", "--quiet", "--ignore-times", from, to});
    if (!used) return state.SkipWithError("rclone copyto a échoué");
    cpu += used->first;
    peak = std::max(peak, used->second);
  }
  finish(state, cpu, peak);
}

void BM_RcloneCryptUpload(benchmark::State& state) {
  rclone_copy(state, fixture().source.string(), "vbench:source.bin");
}

void BM_RcloneCryptDownload(benchmark::State& state) {
  rclone_copy(state, "vbench:source.bin", fixture().dir.file("rclone-out.bin").string());
}

BENCHMARK(BM_SealOnly)->Arg(1)->Arg(8)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DriveUpload)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DriveDownload)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RcloneCryptUpload)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RcloneCryptDownload)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
