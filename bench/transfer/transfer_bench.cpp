// One large file (1 GiB, or VELTO_BENCH_BYTES) through the whole transfer path, side by side
// with what bounds it and with what a user would pick instead:
//   BM_SealOnly/threads    the file read in chunks and sealed in place, nothing sent: the upper
//                          bound of the upload (1 thread, and 8 as the upload uses);
//   BM_OpenOnly, BM_OpenAndWrite  each chunk opened in place on one thread, and its plaintext
//                          written at its offset of a new file: the bounds of the downloads
//                          into memory and into a file (cpu_s counts these alone);
//   BM_DriveUpload         the drive's send_file through the local development service (a
//                          separate `velto-devservice` process with its store in a temporary
//                          folder) on loopback;
//   BM_DriveDownload       download_file into a new file, each chunk written in order on the
//                          caller's thread;
//   BM_DriveDownloadPlaced download_file_placed into a new file, each chunk written at its offset
//                          by the worker that opened it (as hydrations write);
//   BM_DriveDownloadIntoMemory  download_file, its pieces dropped;
//   BM_RcloneCryptUpload/Download  rclone copying the same file into, then out of (into a new
//                          file of the same disk), a local `crypt` remote over a temporary
//                          folder, configured through environment variables (every copy made in
//                          full: --ignore-times);
//   BM_RcloneCryptCat      rclone's plaintext of the same file on its output, into /dev/null.
// Each group runs in alternating rounds (VELTO_BENCH_ROUNDS, default 5); bench/ratios.py gives
// the ratios of medians, for example
//   transfer_bench --benchmark_out=t.json
//   bench/ratios.py t.json BM_RcloneCryptDownload/BM_DriveDownloadPlaced
// (above 1: the drive is faster).
// CPU per byte against its bound: bench/ratios.py --counter cpu_s t.json
//   BM_DriveUpload/BM_SealOnly/threads:1 BM_DriveDownloadPlaced/BM_OpenAndWrite
//   BM_DriveDownloadIntoMemory/BM_OpenOnly
// Counters: cpu_s (this process, or rclone's), service_cpu_s (the service process), peak_rss_MiB
// (highest resident size seen during the run, this process or rclone's), peak_heap_MiB (highest
// number of bytes this process's allocations held during the run).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/bench_service.h"
#include "bench/support/processes.h"
#include "bench/support/rclone_crypt.h"
#include "bench/support/rounds.h"
#include "drive-core/base/fatal.h"
#include "drive-core/base/testing/scratch_folder.h"
#include "drive-core/crypto/chunk_container.h"
#include "drive-core/crypto/random.h"
#include "drive-core/crypto/uuid.h"
#include "drive-core/drive/download.h"
#include "drive-core/drive/upload.h"

namespace {

using namespace velto;
using bench::RssSampler;
using bench::self_cpu;
namespace fs = std::filesystem;

constexpr std::string_view kUser = "banc";
constexpr std::string_view kPassword = "mot de passe du banc";

std::uint64_t file_bytes() {
  if (const char* v = std::getenv("VELTO_BENCH_BYTES")) return std::strtoull(v, nullptr, 10);
  return 1ull << 30;
}

struct Fixture {
  velto::testing::ScratchFolder dir;
  fs::path source;
  bench::BenchService service{dir.file("service"), kUser, kPassword};
  std::string uploaded_id;

  Fixture() {
    source = dir.file("source.bin");
    write_source();
  }

  [[nodiscard]] const std::optional<std::string>& failure() const { return service.failure(); }
  [[nodiscard]] const drive::Drive& drive() const { return *service.drive(); }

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
void BM_SealOnly(benchmark::State& state, std::uint32_t threads) {
  auto& f = fixture();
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

// CPU seconds this thread used so far.
double thread_cpu() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The bound of a download on one thread: each chunk opened in place and, into a file, its
// plaintext written at its offset of a new file of the same disk as the downloads'. Each
// container is sealed first from the source, outside the time and the CPU counted (cpu_s counts
// only the opening and the write).
void open_only(benchmark::State& state, bool into_file) {
  auto& f = fixture();
  const std::uint64_t size = file_bytes();
  const auto chunks = static_cast<std::uint32_t>(crypto::encrypted_size(size).chunk_count);
  const crypto::SecretKey key = crypto::random_key();
  const std::string file_id = crypto::new_uuid_string();
  const fs::path target = f.dir.file("opened.bin");
  RssSampler rss;
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(target);
    const int in = ::open(f.source.c_str(), O_RDONLY);
    const int out = into_file ? ::open(target.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600) : -1;
    Bytes buffer;
    state.ResumeTiming();
    for (std::uint32_t i = 0; i < chunks; ++i) {
      state.PauseTiming();
      const std::uint64_t start = std::uint64_t{i} * crypto::chunk_plain_size;
      const auto len =
          static_cast<std::size_t>(std::min<std::uint64_t>(size - start, crypto::chunk_plain_size));
      buffer.resize(crypto::chunk_container_size(len));
      auto plain = crypto::chunk_plaintext_area(buffer);
      check_invariant(
          ::pread(in, plain.data(), len, static_cast<off_t>(start)) == static_cast<ssize_t>(len),
          "lecture");
      check_invariant(crypto::encrypt_chunk_into(key, file_id, i, plain, buffer).has_value(),
                      "scellement");
      state.ResumeTiming();
      const double cpu0 = thread_cpu();
      check_invariant(crypto::decrypt_chunk_into(key, file_id, i, buffer, plain).has_value(),
                      "ouverture");
      if (into_file) {
        check_invariant(::pwrite(out, plain.data(), len, static_cast<off_t>(start)) ==
                            static_cast<ssize_t>(len),
                        "écriture");
      }
      benchmark::DoNotOptimize(buffer.data());
      cpu += thread_cpu() - cpu0;
    }
    state.PauseTiming();
    ::close(in);
    if (out >= 0) ::close(out);
    state.ResumeTiming();
  }
  finish(state, cpu, rss.peak_mib(), rss.peak_heap_mib());
}

void BM_OpenOnly(benchmark::State& state) { open_only(state, false); }
void BM_OpenAndWrite(benchmark::State& state) { open_only(state, true); }

void BM_DriveUpload(benchmark::State& state) {
  auto& f = fixture();
  if (f.failure()) return state.SkipWithError(f.failure()->c_str());
  RssSampler rss;
  const double cpu0 = self_cpu();
  const double service0 = bench::process_cpu(f.service.pid());
  for (auto _ : state) {
    static int uploads = 0;
    drive::SendFileRequest request{.parent_id = f.drive().root_folder_id(),
                                   .name = fmt::format("banc-{}.bin", ++uploads),
                                   .path = f.source,
                                   .mime = "application/octet-stream"};
    auto id = drive::send_file(f.drive(), request);
    if (!id) return state.SkipWithError(id.error().chain_text().c_str());
    f.uploaded_id = *id;
  }
  finish(state, self_cpu() - cpu0, rss.peak_mib(), rss.peak_heap_mib(),
         bench::process_cpu(f.service.pid()) - service0);
}

// The downloads into a new file of the same disk as rclone's: the chunks written one after the
// other on the caller's thread (as hydrations did), or each at its offset from the worker that
// opened it; and into memory, the pieces dropped.
enum class Into { OrderedFile, PlacedFile, Memory };

void drive_download(benchmark::State& state, Into into) {
  auto& f = fixture();
  if (f.failure()) return state.SkipWithError(f.failure()->c_str());
  if (f.uploaded_id.empty()) return state.SkipWithError("aucun fichier envoyé");
  const fs::path target = f.dir.file("downloaded.bin");
  RssSampler rss;
  const double cpu0 = self_cpu();
  const double service0 = bench::process_cpu(f.service.pid());
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(target);
    state.ResumeTiming();
    Result<crypto::FileMeta> meta = fail("");
    if (into == Into::Memory) {
      meta = drive::download_file(f.drive(), f.uploaded_id,
                                  [](ByteView block) { benchmark::DoNotOptimize(block.data()); });
    } else if (into == Into::OrderedFile) {
      std::FILE* out = std::fopen(target.c_str(), "wb");
      meta = drive::download_file(f.drive(), f.uploaded_id, [out](ByteView block) {
        std::fwrite(block.data(), 1, block.size(), out);
      });
      std::fclose(out);
    } else {
      const int fd = ::open(target.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
      meta = drive::download_file_placed(
          f.drive(), f.uploaded_id, [fd](std::uint64_t at, ByteView block) {
            check_invariant(::pwrite(fd, block.data(), block.size(), static_cast<off_t>(at)) ==
                                static_cast<ssize_t>(block.size()),
                            "écriture");
          });
      ::close(fd);
    }
    if (!meta) return state.SkipWithError(meta.error().chain_text().c_str());
  }
  finish(state, self_cpu() - cpu0, rss.peak_mib(), rss.peak_heap_mib(),
         bench::process_cpu(f.service.pid()) - service0);
  if (into != Into::Memory &&
      !bench::run({"/usr/bin/cmp", "-s", f.source.string(), target.string()})) {
    state.SkipWithError("le fichier reçu diffère de l'original");
  }
}

void BM_DriveDownload(benchmark::State& state) { drive_download(state, Into::OrderedFile); }
void BM_DriveDownloadPlaced(benchmark::State& state) { drive_download(state, Into::PlacedFile); }
void BM_DriveDownloadIntoMemory(benchmark::State& state) { drive_download(state, Into::Memory); }

// rclone's local crypt remote "vbench" over a temporary folder; set up once.
std::optional<std::string> rclone_setup() {
  static std::optional<std::string> problem = bench::set_up_rclone_crypt(fixture().dir.path());
  return problem;
}

void rclone_run(benchmark::State& state, const std::vector<std::string>& args,
                const std::optional<fs::path>& target = std::nullopt) {
  if (auto problem = rclone_setup()) return state.SkipWithError(problem->c_str());
  double cpu = 0, peak = 0;
  for (auto _ : state) {
    if (target) {
      state.PauseTiming();
      fs::remove(*target);
      state.ResumeTiming();
    }
    auto used = bench::run(args);
    if (!used) return state.SkipWithError("rclone copyto a échoué");
    cpu += used->first;
    peak = std::max(peak, used->second);
  }
  finish(state, cpu, peak);
}

std::vector<std::string> rclone_copy(const std::string& from, const std::string& to) {
  return {"/usr/bin/rclone", "copyto", "--quiet", "--ignore-times", from, to};
}

void BM_RcloneCryptUpload(benchmark::State& state) {
  rclone_run(state, rclone_copy(fixture().source.string(), "vbench:source.bin"));
}

// Into a new file of the same disk as the drive's downloads.
void BM_RcloneCryptDownload(benchmark::State& state) {
  const fs::path target = fixture().dir.file("rclone-out.bin");
  rclone_run(state, rclone_copy("vbench:source.bin", target.string()), target);
}

// Into memory: the plaintext on rclone's standard output, which goes to /dev/null.
void BM_RcloneCryptCat(benchmark::State& state) {
  rclone_run(state, {"/usr/bin/rclone", "cat", "vbench:source.bin"});
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  auto shape = [](benchmark::internal::Benchmark* b) {
    b->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
  };
  // Sealing alone, then the uploads, then the downloads: each group in alternating rounds.
  bench::register_rounds({
      {"BM_SealOnly/threads:1", [](benchmark::State& s) { BM_SealOnly(s, 1); }, shape},
      {"BM_SealOnly/threads:8", [](benchmark::State& s) { BM_SealOnly(s, 8); }, shape},
  });
  bench::register_rounds({
      {"BM_DriveUpload", BM_DriveUpload, shape},
      {"BM_RcloneCryptUpload", BM_RcloneCryptUpload, shape},
  });
  bench::register_rounds({
      {"BM_OpenOnly", BM_OpenOnly, shape},
      {"BM_OpenAndWrite", BM_OpenAndWrite, shape},
      {"BM_DriveDownload", BM_DriveDownload, shape},
      {"BM_DriveDownloadPlaced", BM_DriveDownloadPlaced, shape},
      {"BM_RcloneCryptDownload", BM_RcloneCryptDownload, shape},
      {"BM_DriveDownloadIntoMemory", BM_DriveDownloadIntoMemory, shape},
      {"BM_RcloneCryptCat", BM_RcloneCryptCat, shape},
  });
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
