// Resident memory after transfers: about 1.3 GB moved through the drive's send_file and
// download_file (the engine's transfer path, each transfer on a thread of its own as the
// engine's tasks run them) against the local development service, then the program's step at
// the end of a burst (give_back_free_memory). The allocator's arenas are limited first as the
// program limits them (limit_allocator_arenas); VELTO_BENCH_ARENAS=N sets N arenas instead, to
// compare (4: what the cloud-files layer alone would allow).
// Counters (MiB): start (resident before the first transfer), after (once the transfers ended),
// given_back (after give_back_free_memory), growth = given_back - start (aim: <= 32), growth_kept
// = after - start (what the allocator kept without the step), held (bytes the program's
// allocations still hold, mallinfo2), free_kept (free bytes inside the arenas before the step).
//   VELTO_BENCH_BYTES  size of each file (130 MB by default; 5 uploads and 5 downloads)
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "app/free_memory.h"
#include "bench/support/bench_service.h"
#include "drive-core/base/fatal.h"
#include "drive-core/base/testing/scratch_folder.h"
#include "drive-core/crypto/random.h"
#include "drive-core/drive/download.h"
#include "drive-core/drive/upload.h"

namespace {

using namespace velto;
namespace fs = std::filesystem;

constexpr std::string_view kUser = "banc";
constexpr std::string_view kPassword = "mot de passe du banc";
constexpr int kRounds = 5;

std::uint64_t file_bytes() {
  if (const char* v = std::getenv("VELTO_BENCH_BYTES")) return std::strtoull(v, nullptr, 10);
  return 130'000'000;
}

double resident_mib() {
  std::ifstream in("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  in >> size >> resident;
  return static_cast<double>(resident * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE))) /
         1048576.0;
}

void write_source(const fs::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  check_invariant(f != nullptr, "fichier source");
  Bytes block(8 << 20);
  for (std::uint64_t left = file_bytes(); left > 0;) {
    crypto::fill_random(block);
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
    check_invariant(std::fwrite(block.data(), 1, n, f) == n, "écriture du fichier source");
    left -= n;
  }
  std::fclose(f);
}

// Runs `work` on a thread of its own and waits for it.
template <class F>
void on_own_thread(F work) {
  std::thread(std::move(work)).join();
}

void BM_ResidentMemoryAfterTransfers(benchmark::State& state) {
  if (const char* arenas = std::getenv("VELTO_BENCH_ARENAS")) {
    ::mallopt(M_ARENA_MAX, std::atoi(arenas));
  } else {
    app::limit_allocator_arenas();
  }
  velto::testing::ScratchFolder dir;
  const fs::path source = dir.file("source.bin");
  const fs::path target = dir.file("received.bin");
  write_source(source);
  bench::BenchService service(dir.file("service"), kUser, kPassword);
  if (service.failure()) return state.SkipWithError(service.failure()->c_str());
  const drive::Drive& drive = *service.drive();
  app::give_back_free_memory();  // what writing the source and starting left
  const double start = resident_mib();
  double after = 0, given_back = 0, held = 0, free_kept = 0;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      std::string id;
      on_own_thread([&] {
        drive::SendFileRequest request{.parent_id = drive.root_folder_id(),
                                       .name = fmt::format("banc-{}.bin", round),
                                       .path = source,
                                       .mime = "application/octet-stream"};
        auto sent = drive::send_file(drive, request);
        check_invariant(sent.has_value(), "envoi");
        id = *sent;
      });
      on_own_thread([&] {
        std::FILE* out = std::fopen(target.c_str(), "wb");
        auto meta = drive::download_file(
            drive, id, [out](ByteView block) { std::fwrite(block.data(), 1, block.size(), out); });
        std::fclose(out);
        check_invariant(meta.has_value(), "réception");
      });
    }
    after = resident_mib();
    const struct mallinfo2 before_step = mallinfo2();
    free_kept = static_cast<double>(before_step.fordblks) / 1048576.0;
    app::give_back_free_memory();
    given_back = resident_mib();
    const struct mallinfo2 m = mallinfo2();
    held = static_cast<double>(m.uordblks + m.hblkhd) / 1048576.0;
  }
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * 2 * kRounds * file_bytes()));
  state.counters["start"] = start;
  state.counters["after"] = after;
  state.counters["given_back"] = given_back;
  state.counters["growth"] = given_back - start;
  state.counters["growth_kept"] = after - start;
  state.counters["held"] = held;
  state.counters["free_kept"] = free_kept;
}
BENCHMARK(BM_ResidentMemoryAfterTransfers)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
