// The API client against the local development service on loopback: what one request costs
// (connection reuse, JSON reading), how fast a full sealed chunk goes up in 256 KiB frames and
// comes down, and how fast a tree page's records are read.
#include <benchmark/benchmark.h>

#include <memory>

#include "devservice/dev_service.h"
#include "drive-core/api/endpoints.h"
#include "drive-core/api/request_sender.h"
#include "drive-core/api/typed_requests.h"
#include "drive-core/api/wire_records.h"
#include "drive-core/base/fatal.h"

namespace {

using namespace velto;
using namespace velto::api;
namespace ds = velto::devservice;

// Times three kinds of request against one development service instance, and one JSON-to-record
// conversion that needs no service. The request benchmarks share a single `Fixture`, built at
// first use, whose routes give fixed answers, so the figures reflect transport and client work
// rather than storage or account logic. Each benchmark prepares its input before its timed loop
// and checks every result inside it.
constexpr std::size_t kSealedChunk = 19'922'944;  // a full chunk as the service stores it

// The client is declared after the service, so it is destroyed first, while the service it talks
// to still exists.
struct Fixture {
  std::unique_ptr<ds::DevService> service;
  std::shared_ptr<ApiClient> client;

  Fixture() {
    auto started = ds::DevService::start({.instances = 1, .keep_request_log = false});
    check_invariant(started.has_value(), "service de développement");
    service = std::move(*started);
    auto serve = [&](std::string method, std::string_view path, ds::Response response) {
      // The handler captures the response by value because `serve`'s parameter is gone once the
      // call returns, while the route goes on answering.
      service->routes().add(
          std::move(method), path,
          [response](const ds::Request&, const ds::Instance&) { return response; });
    };
    serve("GET", endpoints::kMe,
          ds::Response::json(200, {{"usage", {{"used_bytes", 1500}, {"file_count", 3}}},
                                   {"plan", {{"name", "Libre"}}}}));
    serve("PUT", endpoints::kUploadChunk, ds::Response::empty(200));
    serve("GET", endpoints::kFileChunk, ds::Response::bytes(200, std::string(kSealedChunk, 'c')));
    client = build_http_client(service->instance_urls());
  }
};

Fixture& fixture() {
  // Initialisation of a local static is thread-safe: with eight benchmark threads arriving
  // together, one builds the fixture and the others wait. Callers fetch it before their loop,
  // which keeps the start-up out of the timings.
  static Fixture f;
  return f;
}

void BM_SmallJsonRequest(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto r = request_json(*f.client, Method::Get, endpoints::kMe, RequestBody(), api::Auth::Bearer);
    check_invariant(r.has_value(), "requête");
    benchmark::DoNotOptimize(r);
  }
}
// Wall-clock time is used because a request spends part of its time waiting for the service, which
// the calling thread's CPU time would miss.
BENCHMARK(BM_SmallJsonRequest)->Threads(1)->Threads(8)->UseRealTime();

void BM_StreamUploadChunk(benchmark::State& state) {
  auto& f = fixture();
  auto bytes = std::make_shared<Bytes>(kSealedChunk, 0x5A);
  std::uint64_t frames = 0;
  // One body serves every iteration, so filling the buffer is not timed. The callback counts its
  // calls and ignores its argument; it refers to `frames`, which must outlive the body's use.
  auto body = RequestBody::stream(bytes, [&](std::uint64_t) { ++frames; });
  for (auto _ : state) {
    auto r = send_api_request(*f.client, Method::Put, endpoints::kUploadChunk, {}, body,
                              api::Auth::Bearer, AnswerReading::discard());
    check_invariant(r.has_value(), "envoi");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSealedChunk));
  // The count runs over all iterations, hence the division. With one call per 256 KiB frame,
  // 19,922,944 / 262,144 gives 76 per chunk.
  state.counters["frames_per_chunk"] = static_cast<double>(frames) / state.iterations();
}
BENCHMARK(BM_StreamUploadChunk)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DownloadChunk(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto r = request_bytes(*f.client, Method::Get, endpoints::kFileChunk,
                           {{"X-File-Id", "f"}, {"X-Chunk-Index", "0"}}, api::Auth::Bearer);
    // The size is checked too, because the throughput below credits a full chunk to each
    // iteration, and a short answer would inflate it.
    check_invariant(r.has_value() && r->size() == kSealedChunk, "téléchargement");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSealedChunk));
}
BENCHMARK(BM_DownloadChunk)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadFileRecords(benchmark::State& state) {
  // Integers as the JSON reader makes them from text: unsigned.
  json::Value files = json::Value::array();
  // The array is built once, outside the timed loop, so only `read_list` is measured.
  for (int i = 0; i < state.range(0); ++i) {
    files.push_back({{"file_id", "3f0b2c1e-9a4d-4c6b-8e2f-1d5a7b9c0e11"},
                     {"folder_id", "8d2f1c3a-5b6e-4f70-9a81-b2c3d4e5f607"},
                     {"wrapped_fek", std::string(96, 'A')},
                     {"name_enc", std::string(80, 'B')},
                     {"size", 123456u},
                     {"chunk_count", 1u},
                     {"created_at", 1700000000u}});
  }
  for (auto _ : state) {
    auto records = read_list<FileJson>(files, "files");
    check_invariant(records.has_value(), "lecture");
    benchmark::DoNotOptimize(records);
  }
  // Counts records, not passes: 50 iterations over 10,000 records report 500,000 items.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ReadFileRecords)->Arg(10'000);

}  // namespace

BENCHMARK_MAIN();
