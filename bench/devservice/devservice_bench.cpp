// The local development service's store on loopback, driven by the project's API client: a
// full sealed chunk written into an upload session and read back by its reference, the three
// requests of a small file's upload (session, chunk, checked commit), and a whole tree listing
// of 5,000 folders in pages.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <memory>

#include "devservice/dev_service.h"
#include "drive-core/api/endpoints.h"
#include "drive-core/api/request_sender.h"
#include "drive-core/api/typed_requests.h"
#include "drive-core/api/wire_records.h"
#include "drive-core/base/fatal.h"
#include "drive-core/crypto/base64.h"
#include "drive-core/crypto/chunk_container.h"
#include "drive-core/crypto/encrypted_name.h"
#include "drive-core/crypto/envelope.h"
#include "drive-core/crypto/file_index.h"
#include "drive-core/crypto/name_digest.h"
#include "drive-core/crypto/random.h"
#include "drive-core/crypto/sign_in_proof.h"
#include "drive-core/crypto/uuid.h"

namespace {

using namespace velto;
using namespace velto::api;
namespace ds = velto::devservice;
namespace ep = velto::api::endpoints;

// BM_TreeListing5000Folders repeats this count in its name, so the two change together.
constexpr std::size_t kFolders = 5000;

// Moves the value out of `result`, or ends the run through fatal() with `what` and the error's
// text. The dereference below relies on fatal() not returning, since an expected that holds an
// error has no value to move.
template <class T>
T must(std::expected<T, ApiError> result, std::string_view what) {
  if (!result) fatal(fmt::format("{} : {}", what, result.error().display()));
  return std::move(*result);
}

// A service with one signed-in account, its root key and a tree of 5,000 folders.
struct Fixture {
  std::unique_ptr<ds::DevService> service;
  std::shared_ptr<ApiClient> client;
  ds::SeededAccount alice;
  crypto::SigningKey key;
  // Unwrapped during sign-in. It then wraps the key of each folder and file made here, and the
  // name keys are derived from it, because all of them sit directly in the root folder.
  crypto::SecretKey root_key;

  // The steps depend on each other: the account is seeded before its key can sign, the client
  // exists before the challenge is asked for, and the token is stored before the first call(),
  // which sends its requests with bearer authentication.
  Fixture() {
    // Nothing reads the request log here; kept, it would grow with the iterations.
    auto started = ds::DevService::start({.instances = 1, .keep_request_log = false});
    check_invariant(started.has_value(), "service de développement");
    service = std::move(*started);
    // The account goes straight into the store, without a request, and comes back with its bundle
    // in the clear. That is why the signing seed and root key below need no password.
    alice = service->store().seed_account("alice", "secret").value();
    key = crypto::signing_key_from_seed(alice.bundle.sign_seed);
    client = build_http_client(service->instance_urls());
    auto challenge = must(request_json(*client, Method::Post, ep::kChallenge,
                                       RequestBody::json({{"username", "alice"}}), api::Auth::None),
                          "défi");
    const std::string text = challenge["challenge"];
    // The signed text joins the server's base URL to the challenge, so it has to come from the
    // client that sends the proof.
    const std::string proof = crypto::sign_in_proof_text(client->server_base_url().value(), text);
    auto verified = must(
        request_json<Verified>(
            *client, Method::Post, ep::kVerify,
            RequestBody::json(
                {{"challenge", text},
                 {"signature", crypto::b64_encode(crypto::sign_message(key, as_bytes(proof)))}}),
            api::Auth::None),
        "connexion");
    client->store_token(verified.token, verified.expires_at);
    auto root = must(call(Method::Get, ep::folder(alice.root_folder_id)), "racine");
    // The folder's id takes part in unwrapping its key, so the key only opens with the id it was
    // wrapped for. The value() calls throw if the text does not decode or the key does not open.
    root_key =
        crypto::unwrap_key(alice.bundle.root_key, alice.root_folder_id,
                           crypto::b64_decode(root["wrapped_key"].get<std::string>()).value())
            .value();
    const crypto::NameKeys names = crypto::derive_name_keys(root_key);
    // The tree is flat: each folder is a direct child of the root. The id is drawn first because
    // both the encrypted name and the wrapped key are made for it. The folder's own random key is
    // wrapped and then dropped, as nothing is put inside these folders later.
    for (std::size_t i = 0; i < kFolders; ++i) {
      const std::string id = crypto::new_uuid_string();
      const std::string name = fmt::format("dossier {}", i);
      must(call(Method::Post, ep::kFolders,
                {{"folder_id", id},
                 {"parent_id", alice.root_folder_id},
                 {"name_enc", crypto::b64_encode(crypto::encrypt_name(names.enc_key, id, name))},
                 {"name_hmac", crypto::b64_encode(crypto::name_hmac(names, name))},
                 {"wrapped_key",
                  crypto::b64_encode(crypto::wrap_key(root_key, crypto::random_key(), id))}}),
           "dossier");
    }
  }

  // A null `body` stands for a request without one, so a JSON null cannot be sent through here.
  // The error is returned to the caller: setup steps pass it to must(), while the deletions that
  // clean up ignore it.
  std::expected<json::Value, ApiError> call(Method method, std::string_view path,
                                            json::Value body = nullptr) {
    return request_json(*client, method, path,
                        body.is_null() ? RequestBody() : RequestBody::json(std::move(body)),
                        api::Auth::Bearer);
  }

  // The session is declared with the encrypted size and not the plain one, since the containers
  // are what gets sent.
  json::Value open_upload(std::uint64_t plain_size) {
    const auto sizes = crypto::encrypted_size(plain_size);
    return must(call(Method::Post, ep::kUploads,
                     {{"folder_id", alice.root_folder_id},
                      {"chunk_count", sizes.chunk_count},
                      {"total_size", sizes.encrypted_size}}),
                "session d'envoi");
  }

  // The index is fixed at 0, so this serves sessions of a single chunk. Sharing the buffer by
  // pointer lets a benchmark send the same container on each iteration without sealing it again.
  void put(const json::Value& session, std::shared_ptr<const Bytes> sealed) {
    must(send_api_request(*client, Method::Put, ep::kUploadChunk,
                          {{"X-Upload-Token", session["upload_token"].get<std::string>()},
                           {"X-Chunk-Index", "0"}},
                          RequestBody::stream(std::move(sealed)), api::Auth::Bearer,
                          AnswerReading::discard()),
         "morceau");
  }
};

// Built on the first call, which the benchmarks make ahead of their timed loops, so sign-in and
// the creation of the folders are not measured. All benchmarks share this one service, so each
// removes what it uploaded.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_FullChunkIntoUploadSession(benchmark::State& state) {
  auto& f = fixture();
  const json::Value session = f.open_upload(crypto::chunk_plain_size);
  // Sealed once, outside the loop, for the session's file id and index 0. The key is not kept
  // because this chunk is never opened.
  auto sealed = std::make_shared<const Bytes>(
      crypto::encrypt_chunk(crypto::random_key(), session["file_id"].get<std::string>(), 0,
                            Bytes(crypto::chunk_plain_size, 7))
          .value());
  for (auto _ : state) {
    f.put(session, sealed);  // sent again, it replaces the stored copy
  }
  // Counts the bytes of the container, which is what travels, and not those of the plaintext.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * sealed->size()));
  f.call(Method::Delete, ep::upload(session["upload_id"].get<std::string>()));
}
// Real time is used because much of the work is waiting for the service, which the CPU time of the
// benchmark's thread would leave out.
BENCHMARK(BM_FullChunkIntoUploadSession)->Unit(benchmark::kMillisecond)->UseRealTime();

// A one-chunk file committed with a signed index, then its chunk read back by reference.
struct SmallFile {
  std::string file_id;
  // The first element of the file's first chunk reference, from which BM_FullChunkByReference
  // builds its path.
  std::string ref;
};

// `plain_size` must fit in one chunk, as put() sends index 0 alone and the index lists a single
// entry. The session comes first because the service picks the file id that the chunk, the name
// and the wrapped key are all made for.
SmallFile upload_small_file(Fixture& f, std::size_t plain_size, std::string_view name) {
  const json::Value session = f.open_upload(plain_size);
  const std::string file_id = session["file_id"];
  const crypto::SecretKey file_key = crypto::random_key();
  auto sealed = std::make_shared<const Bytes>(
      crypto::encrypt_chunk(file_key, file_id, 0, Bytes(plain_size, 1)).value());
  f.put(session, sealed);
  // `meta_enc` is 80 filler bytes and not real encrypted metadata. The sizes are those of the
  // sealed container, matching what was sent.
  crypto::FileIndex index{.file_id = file_id,
                          .upload_id = session["upload_id"],
                          .chunk_count = 1,
                          .chunks = {{0, sealed->size()}},
                          .total_size = sealed->size(),
                          .meta_enc = crypto::b64_encode(Bytes(80, 2)),
                          .author_pk = crypto::b64_encode(f.key.public_key),
                          .sig = {}};
  // Signing comes last, once the other fields have their values, and with the key whose public
  // half is in `author_pk`.
  index = crypto::sign_index(index, f.key);
  const crypto::NameKeys names = crypto::derive_name_keys(f.root_key);
  must(f.call(
           Method::Post, ep::upload_commit(index.upload_id),
           {{"name_enc", crypto::b64_encode(crypto::encrypt_name(names.enc_key, file_id, name))},
            {"name_hmac", crypto::b64_encode(crypto::name_hmac(names, name))},
            {"index", crypto::serialize_file_index(index)},
            {"wrapped_fek", crypto::b64_encode(crypto::wrap_key(f.root_key, file_key, file_id))}}),
       "validation");
  auto record = must(f.call(Method::Get, ep::file(file_id)), "fiche");
  return {file_id, record["chunk_refs"][0][0]};
}

// The timed part covers all of upload_small_file, including the sealing and the final read of the
// file's record.
void BM_SmallFileUpload(benchmark::State& state) {
  auto& f = fixture();
  std::size_t n = 0;
  for (auto _ : state) {
    const SmallFile file = upload_small_file(f, 1000, fmt::format("petit {}", n++));
    // The deletion is kept out of the timing. It stops the root folder from filling up over the
    // iterations, and frees the names, which start again at "petit 0" on each run of this
    // function.
    state.PauseTiming();
    f.call(Method::Delete, ep::file(file.file_id));
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_SmallFileUpload)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FullChunkByReference(benchmark::State& state) {
  auto& f = fixture();
  const SmallFile file = upload_small_file(f, crypto::chunk_plain_size, "plein");
  // A second client that holds no token: the chunk is fetched with its reference alone.
  auto anonymous = build_http_client(f.service->instance_urls());
  const std::string path = *ep::chunk_by_reference(file.ref);
  for (auto _ : state) {
    auto body = must(request_bytes(*anonymous, Method::Get, path, {}, api::Auth::None), "morceau");
    benchmark::DoNotOptimize(body);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(
      state.iterations() * crypto::chunk_container_size(crypto::chunk_plain_size)));
  f.call(Method::Delete, ep::file(file.file_id));
}
BENCHMARK(BM_FullChunkByReference)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TreeListing5000Folders(benchmark::State& state) {
  auto& f = fixture();
  // Adds up over all iterations, so it is reported as it stands, without multiplying by their
  // number.
  std::size_t items = 0;
  for (auto _ : state) {
    std::string path(ep::kTree);
    // Follows the `next` cursor until an answer has none. The limit of 100 pages keeps a cursor
    // that never ends from hanging the benchmark.
    for (int page = 0; page < 100; ++page) {
      auto answer = must(f.call(Method::Get, path), "arborescence");
      items += answer["folders"].size() + answer["files"].size();
      if (!answer["next"].is_object()) break;
      path = ep::tree_page(answer["next"]);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(items));
}
BENCHMARK(BM_TreeListing5000Folders)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
