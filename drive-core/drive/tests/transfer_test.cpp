// Uploads and downloads through the development service: sizes around the chunk boundary, retries,
// failures and aborts, the pause gate, a file changed while it is read, and downloads of
// tampered, swapped or rebuilt content.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "chunk_plan.h"
#include "drive-core/api/api_error.h"
#include "drive-core/api/endpoints.h"
#include "drive-core/api/request_body.h"
#include "drive-core/base/testing/scratch_folder.h"
#include "drive-core/crypto/base64.h"
#include "drive-core/crypto/envelope.h"
#include "drive-core/crypto/file_index.h"
#include "drive-core/crypto/file_meta.h"
#include "drive-core/crypto/random.h"
#include "drive-core/crypto/uuid.h"
#include "drive-core/drive/chunk_budget.h"
#include "drive-core/drive/download.h"
#include "drive-core/drive/upload.h"
#include "drive_fixture.h"
#include "open_handles.h"

namespace velto::drive::testing {
namespace {

using namespace std::chrono_literals;
constexpr std::uint64_t kChunk = crypto::chunk_plain_size;
constexpr std::uint64_t kFull = kChunk + 45;

class TransferTest : public DriveTest {
 protected:
  // A sparse file of `size` bytes with distinct bytes at the start and end of every chunk, so
  // that swapped or shifted chunks show; cheap to write and read whatever its size.
  std::filesystem::path make_file(std::uint64_t size, std::string name = "f") {
    auto path = dir_.path() / name;
    int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    for (std::uint64_t start = 0; start < size; start += kChunk) {
      for (std::uint64_t at :
           {start, std::min(size, start + kChunk) - std::min<std::uint64_t>(size - start, 64)}) {
        std::string mark(std::min<std::uint64_t>(64, size - at), static_cast<char>('A' + at % 23));
        EXPECT_EQ(::pwrite(fd, mark.data(), mark.size(), static_cast<off_t>(at)),
                  static_cast<ssize_t>(mark.size()));
      }
    }
    ::close(fd);
    return path;
  }

  static Bytes read_all(const std::filesystem::path& path) {
    Bytes out(std::filesystem::file_size(path));
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
    return out;
  }

  Result<std::string> upload(const std::filesystem::path& path, ProgressSink progress = {},
                             const WatchedBool* gate = nullptr, std::stop_token stop = {}) {
    SendFileRequest request{.parent_id = root_id(),
                            .name = path.filename().string(),
                            .path = path,
                            .mime = "application/octet-stream",
                            .modified = 1234,
                            .progress = std::move(progress),
                            .pause_gate = gate};
    return send_file(drive(), request, stop);
  }

  // Waits until `n` observers are parked on `gate` (its watcher and the chunks it holds back).
  static void wait_parked(const WatchedBool& gate, std::size_t n) {
    ASSERT_TRUE(eventually([&] { return gate.waiting_observers() == n; }));
    ASSERT_EQ(gate.waiting_observers(), n);
  }

  struct Downloaded {
    crypto::FileMeta meta;
    Bytes content;
    std::size_t blocks = 0;
  };
  Result<Downloaded> download(const std::string& id, ProgressSink progress = {}) {
    Downloaded out;
    auto meta = download_file(
        drive(), id,
        [&](ByteView block) {
          out.content.insert(out.content.end(), block.begin(), block.end());
          ++out.blocks;
        },
        progress);
    if (!meta) return std::unexpected(std::move(meta).error());
    out.meta = std::move(*meta);
    return out;
  }

  // The chunks as download_file_placed hands them over: the plaintext by offset.
  struct Placed {
    std::mutex mutex;
    std::map<std::uint64_t, Bytes> pieces;
    std::set<std::thread::id> threads;
    Bytes joined() {
      Bytes out;
      for (const auto& [at, piece] : pieces) {
        EXPECT_EQ(at, out.size());
        out.insert(out.end(), piece.begin(), piece.end());
      }
      return out;
    }
  };
  Result<crypto::FileMeta> download_placed(const std::string& id, Placed& placed,
                                           const WantedOffset& wanted = {}) {
    return download_file_placed(
        drive(), id,
        [&](std::uint64_t at, ByteView piece) {
          std::lock_guard lock(placed.mutex);
          EXPECT_TRUE(placed.pieces.emplace(at, Bytes(piece.begin(), piece.end())).second) << at;
          placed.threads.insert(std::this_thread::get_id());
        },
        {}, {}, wanted);
  }

  // A file record in the root whose index, signed with the account's key, has `entries`
  // entries (all full but the last, of one byte) and whose metadata gives `meta_size`; the
  // service holds no chunk for it, only the references given. Every such file has the same key.
  void put_signed_file(const std::string& id, std::uint32_t entries, std::uint64_t meta_size,
                       std::vector<std::string> chunk_refs = {}) {
    const crypto::SecretKey& key = signed_file_key_;
    crypto::FileMeta meta{.name = "f", .mime = "text/plain", .size = meta_size, .modified = {}};
    std::vector<crypto::IndexChunk> chunks;
    for (std::uint32_t i = 0; i < entries; ++i) chunks.push_back({i, i + 1 < entries ? kFull : 46});
    std::uint64_t total = 0;
    for (const auto& c : chunks) total += c.size;
    crypto::FileIndex index{.file_id = id,
                            .upload_id = "u",
                            .chunk_count = entries,
                            .chunks = std::move(chunks),
                            .total_size = total,
                            .meta_enc = crypto::b64_encode(*crypto::encrypt_meta(key, id, meta)),
                            .author_pk = crypto::b64_encode(drive().signing_key().public_key),
                            .sig = {}};
    index = crypto::sign_index(std::move(index), drive().signing_key());
    ASSERT_TRUE(records().put_file({.file_id = id,
                                    .folder_id = root_id(),
                                    .wrapped_fek = b64_wrap(root_folder_key(), key, id),
                                    .size = total,
                                    .chunk_count = entries,
                                    .index = crypto::serialize_file_index(index),
                                    .chunk_refs = std::move(chunk_refs)}));
  }

  velto::testing::ScratchFolder dir_;
  const crypto::SecretKey signed_file_key_ = crypto::random_key();
};

// Progress reports of one transfer, from any thread.
struct ProgressLog {
  std::mutex mutex;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
  std::vector<std::thread::id> threads;  // of each call
  ProgressSink sink() {
    return [this](std::uint64_t done, std::uint64_t total) {
      std::lock_guard lock(mutex);
      calls.emplace_back(done, total);
      threads.push_back(std::this_thread::get_id());
    };
  }
  bool all_on_this_thread() {
    std::lock_guard lock(mutex);
    return std::ranges::all_of(threads, [](auto id) { return id == std::this_thread::get_id(); });
  }
  bool went_down() {
    std::lock_guard lock(mutex);
    for (std::size_t i = 1; i < calls.size(); ++i) {
      if (calls[i].first < calls[i - 1].first) return true;
    }
    return false;
  }
};

TEST_F(TransferTest, FilesAroundTheChunkBoundaryComeBackByteForByte) {
  struct Case {
    std::uint64_t size;
    std::uint64_t chunks;
    std::vector<std::uint64_t> sealed_sizes;
  };
  const std::vector<Case> cases = {
      {0, 1, {45}},
      {1, 1, {46}},
      {kChunk, 1, {kFull}},
      {kChunk + 1, 2, {kFull, 46}},
      {2 * kChunk + 7, 3, {kFull, kFull, 52}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    service().log().clear();
    auto path = make_file(c.size, "taille-" + std::to_string(c.size));
    ProgressLog up_progress;
    auto id = upload(path, up_progress.sink());
    ASSERT_TRUE(id) << id.error().chain_text();

    std::uint64_t total = c.size + 45 * c.chunks;
    auto session = service().log().matching("POST", "/v1/uploads");
    ASSERT_EQ(session.size(), 1u);
    EXPECT_EQ(
        json::parse_value(session[0].body).value(),
        (json::Value{{"chunk_count", c.chunks}, {"folder_id", root_id()}, {"total_size", total}}));
    auto index = crypto::deserialize_file_index(stored_file(*id)["index"]);
    ASSERT_TRUE(index);
    ASSERT_EQ(index->chunks.size(), c.chunks);
    for (std::uint32_t i = 0; i < c.chunks; ++i) {
      EXPECT_EQ(index->chunks[i], (crypto::IndexChunk{i, c.sealed_sizes[i]}));
    }
    EXPECT_EQ(index->total_size, total);
    // A new file: no "replaces" member at all.
    auto commit = service().log().matching("POST", "/v1/uploads/{u}/commit");
    ASSERT_EQ(commit.size(), 1u);
    EXPECT_FALSE(json::parse_value(commit[0].body)->contains("replaces"));
    // Chunks report from their own threads, so the last report heard need not be the highest.
    ASSERT_FALSE(up_progress.calls.empty());
    EXPECT_EQ(std::ranges::max(up_progress.calls), std::make_pair(total, total));
    EXPECT_TRUE(drive().cached_file_key(*id));

    ProgressLog down_progress;
    auto got = download(*id, down_progress.sink());
    ASSERT_TRUE(got) << got.error().chain_text();
    EXPECT_EQ(got->meta.size, c.size);
    EXPECT_EQ(got->meta.name, path.filename().string());
    EXPECT_EQ(got->meta.modified, 1234u);
    EXPECT_EQ(got->blocks, c.chunks);  // an empty file gives one empty block
    EXPECT_TRUE(got->content == read_all(path));
    EXPECT_EQ(down_progress.calls.back(), std::make_pair(c.size, c.size));
    for (const auto& [done, all] : down_progress.calls) EXPECT_LE(done, all);
    // A download reports on the caller's thread, like its blocks, and never goes back.
    EXPECT_TRUE(down_progress.all_on_this_thread());
    EXPECT_FALSE(down_progress.went_down());
  }
}

TEST_F(TransferTest, AChunkAnswered503TwiceIsSentAgainAndTheUploadSucceeds) {
  auto path = make_file(5000);
  fault("PUT", "/v1/uploads/{u}/chunks/{i}", ds::Fault{.status = 503, .code = "BUSY"}, 2);
  ProgressLog progress;
  auto id = upload(path, progress.sink());
  ASSERT_TRUE(id) << id.error().chain_text();
  // Two servers per attempt: each 503 is tried on the other instance before the wait.
  EXPECT_EQ(count("PUT", "/v1/uploads/{u}/chunks/{i}"), 3u);
  EXPECT_EQ(waits_, (std::vector<std::chrono::milliseconds>{1000ms}));
  EXPECT_TRUE(download(*id));
}

TEST_F(TransferTest, AChunkRefusedWithoutRetryAbortsTheUpload) {
  auto path = make_file(2 * kChunk + 1);
  fault("PUT", "/v1/uploads/{u}/chunks/1", ds::Fault{.status = 404, .code = "GONE"});
  auto id = upload(path);
  ASSERT_FALSE(id);
  EXPECT_EQ(api::api_error_code(id.error()), "GONE");
  EXPECT_TRUE(waits_.empty());
  EXPECT_EQ(count("PUT", "/v1/uploads/{u}/chunks/1"), 1u);
  EXPECT_EQ(count("POST", "/v1/uploads/{u}/commit"), 0u);
  auto aborts = service().log().matching("DELETE", "/v1/uploads/{u}");
  ASSERT_EQ(aborts.size(), 1u);
  EXPECT_EQ(records().open_uploads().value_or(1), 0u);
}

TEST_F(TransferTest, CommitRefusalsAndBadSessionAnswers) {
  auto path = make_file(10);
  // The commit refused: the abort goes out and the caller gets the service's code.
  fault("POST", "/v1/uploads/{u}/commit", ds::Fault{.status = 409, .code = "NAME_EXISTS"});
  auto refused = upload(path);
  ASSERT_FALSE(refused);
  EXPECT_EQ(api::api_error_code(refused.error()), "NAME_EXISTS");
  EXPECT_EQ(count("DELETE", "/v1/uploads/{u}"), 1u);

  // A session answer without a string upload_id or file_id: no abort.
  for (std::string body : {R"({"upload_id":"u"})", R"({"upload_id":5,"file_id":"f"})"}) {
    service().log().clear();
    fault("POST", "/v1/uploads", ds::Fault{.status = 200, .body = body});
    auto bad = upload(path);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), kInvalidUploadSession);
    EXPECT_EQ(count("DELETE", "/v1/uploads/{u}"), 0u);
    EXPECT_EQ(count("PUT", "/v1/uploads/{u}/chunks/{i}"), 0u);
  }

  // Too large: refused before any request.
  service().log().clear();
  auto huge = make_file(0, "enorme");
  std::filesystem::resize_file(huge, kUploadLimit + 1);
  auto too_large = upload(huge);
  ASSERT_FALSE(too_large);
  ASSERT_TRUE(too_large.error().find<api::TooLarge>());
  EXPECT_EQ(*too_large.error().find<api::TooLarge>(),
            (api::TooLarge{kUploadLimit + 1, kUploadLimit}));
  EXPECT_EQ(service().log().size(), 0u);
}

// A commit whose answer never came back: the file the session named tells whether the service
// took it. Taken, the upload succeeded (sending it again would make a second file); not taken, it
// failed and is aborted.
TEST_F(TransferTest, ACommitWhoseAnswerIsLostSucceedsWhenTheServiceTookIt) {
  struct Case {
    const char* what;
    bool taken;                    // the service commits before it drops the connection
    std::size_t drops;             // connections dropped, one attempt each
    std::size_t busy_lookups = 0;  // lookups of the file answered busy first
    bool next_busy = false;        // the next server answers the commit "busy"
  };
  for (const Case& c : {Case{"pris, chaque réponse perdue", true, 10},
                        Case{"pris, renvoyé au serveur suivant", true, 1},
                        Case{"pris, le serveur suivant occupé", true, 1, 0, true},
                        Case{"pris, recherche du fichier d'abord occupée", true, 10, 2},
                        Case{"pas pris", false, 10}}) {
    SCOPED_TRACE(c.what);
    service().log().clear();
    service().faults().clear();
    auto path = make_file(kChunk + 1, c.what);
    fault("POST", "/v1/uploads/{u}/commit",
          ds::Fault{.drop_connection = true, .after_route = c.taken}, c.drops);
    if (c.next_busy) {
      fault("POST", "/v1/uploads/{u}/commit",
            ds::Fault{.status = 503, .code = "STORAGE_BUSY", .headers = {{"retry-after", "1"}}});
    }
    if (c.busy_lookups > 0) {
      fault("GET", "/v1/files/{id}",
            ds::Fault{.status = 503, .code = "STORAGE_BUSY", .headers = {{"retry-after", "1"}}},
            c.busy_lookups);
    }
    auto id = upload(path);
    EXPECT_EQ(id.has_value(), c.taken);
    if (id) {
      EXPECT_TRUE(download(*id));
      EXPECT_EQ(count("DELETE", "/v1/uploads/{u}"), 0u);
    } else {
      EXPECT_EQ(count("DELETE", "/v1/uploads/{u}"), 1u);
    }
  }
}

TEST_F(TransferTest, AnUploadTokenAddressesEveryChunkByHeaders) {
  auto path = make_file(kChunk + 1);
  std::string file_id = crypto::new_uuid_string();
  fault("POST", "/v1/uploads",
        ds::Fault{.status = 200,
                  .body = json::Value{{"upload_id", "u-9"},
                                      {"file_id", file_id},
                                      {"upload_token", "jeton-envoi"}}
                              .dump()});
  service().routes().add("PUT", "/v1/uploads/chunk", [](const ds::Request&, const ds::Instance&) {
    return ds::Response::empty(200);
  });
  EXPECT_FALSE(upload(path));  // the service knows no upload "u-9" at commit
  auto chunks = service().log().matching("PUT", "/v1/uploads/chunk");
  ASSERT_EQ(chunks.size(), 2u);
  std::set<std::string> indexes;
  for (const auto& c : chunks) {
    EXPECT_EQ(c.header("x-upload-token"), "jeton-envoi");
    indexes.insert(c.header("x-chunk-index").value_or(""));
  }
  EXPECT_EQ(indexes, (std::set<std::string>{"0", "1"}));
  EXPECT_EQ(count("DELETE", "/v1/uploads/u-9"), 1u);
}

TEST_F(TransferTest, AFileChangedWhileItIsReadIsNotCommitted) {
  auto path = make_file(3000);
  std::atomic<bool> touched{false};
  auto touch = [&](std::uint64_t, std::uint64_t) {
    if (touched.exchange(true)) return;
    struct timespec times[2] = {{0, UTIME_OMIT}, {42, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
  };
  auto id = upload(path, touch);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message(), "Fichier modifié pendant l'envoi : " + path.string());
  EXPECT_EQ(count("POST", "/v1/uploads/{u}/commit"), 0u);
  EXPECT_EQ(count("DELETE", "/v1/uploads/{u}"), 1u);
}

// Each chunk is read from the file as it goes out: a file cut short under way fails with its
// read error, which ends the chunk's attempts and the upload.
TEST_F(TransferTest, AFileCutShortWhileItIsSentFailsWithItsReadError) {
  auto path = make_file(3 * api::kStreamFrameSize);
  std::atomic<bool> cut{false};
  auto shorten = [&](std::uint64_t, std::uint64_t) {
    if (!cut.exchange(true)) std::filesystem::resize_file(path, 100);
  };
  auto id = upload(path, shorten);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message(), "Lecture de " + path.string() + " : fin de fichier inattendue");
  EXPECT_LE(count("PUT", "/v1/uploads/{u}/chunks/{i}"), 1u);  // not sent again
  EXPECT_EQ(count("POST", "/v1/uploads/{u}/commit"), 0u);
  EXPECT_EQ(count("DELETE", "/v1/uploads/{u}"), 1u);
}

TEST_F(TransferTest, AClosingGateStopsTheChunkInFlightAndResendsItOnceOpen) {
  auto path = make_file(kChunk + 500);
  WatchedBool gate(true);
  // Chunk 0's first answer is held back: it is in flight when the gate closes.
  fault("PUT", "/v1/uploads/{u}/chunks/0", ds::Fault{.delay = 30s});
  ProgressLog progress;
  Result<std::string> id = fail("pas encore");
  std::jthread uploader([&] { id = upload(path, progress.sink(), &gate); });

  auto chunk_path = [](int i) { return fmt::format("/v1/uploads/{{u}}/chunks/{}", i); };
  auto sent = [&](int i) { return count("PUT", chunk_path(i)); };
  ASSERT_TRUE(wait_for_requests("PUT", chunk_path(0)));
  ASSERT_TRUE(wait_for_requests("PUT", chunk_path(1)));
  ASSERT_EQ(sent(0), 1u);
  // Chunk 1 is answered at once: wait until its worker has let go of the file, so that only
  // chunk 0 is in flight when the gate closes.
  ASSERT_TRUE(eventually([&] { return open_handles(path) == 1; }));
  ASSERT_EQ(open_handles(path), 1u);
  gate.set(false);
  wait_parked(gate, 2);    // the gate's watcher and chunk 0, stopped and held back
  EXPECT_EQ(sent(0), 1u);  // nothing is sent while paused
  gate.set(true);
  uploader.join();
  ASSERT_TRUE(id) << id.error().chain_text();
  EXPECT_EQ(sent(0), 2u);
  EXPECT_EQ(sent(1), 1u);
  EXPECT_TRUE(waits_.empty());  // restarted from attempt 1, without a retry wait
  EXPECT_TRUE(progress.went_down());
  auto got = download(*id);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->content == read_all(path));
}

TEST_F(TransferTest, AGateClosedAtTheStartLetsOnlyTheSessionThrough) {
  auto path = make_file(100);
  WatchedBool gate(false);
  Result<std::string> id = fail("pas encore");
  std::jthread uploader([&] { id = upload(path, {}, &gate); });
  wait_parked(gate, 2);  // the gate's watcher and the one chunk, held back before reading
  EXPECT_EQ(count("POST", "/v1/uploads"), 1u);
  EXPECT_EQ(count("PUT", "/v1/uploads/{u}/chunks/{i}"), 0u);
  gate.set(true);
  uploader.join();
  EXPECT_TRUE(id) << id.error().chain_text();
}

TEST_F(TransferTest, AStoppedUploadEndsWithoutFurtherRequests) {
  auto path = make_file(100);
  WatchedBool gate(false);
  std::stop_source stop;
  Result<std::string> id = fail("pas encore");
  std::jthread uploader([&] { id = upload(path, {}, &gate, stop.get_token()); });
  EXPECT_TRUE(wait_for_requests("POST", "/v1/uploads"));
  stop.request_stop();
  uploader.join();
  ASSERT_FALSE(id);
  EXPECT_EQ(count("PUT", "/v1/uploads/{u}/chunks/{i}"), 0u);
  EXPECT_EQ(count("DELETE", "/v1/uploads/{u}"), 0u);
}

TEST_F(TransferTest, AnUploadHeldAtAClosedGateGoesOnWhenTheGatesOwnerIsGone) {
  auto path = make_file(100);
  auto gate = std::make_unique<WatchedBool>(false);
  std::stop_source stop;
  auto uploading = std::async(
      std::launch::async, [&, g = gate.get()] { return upload(path, {}, g, stop.get_token()); });
  // The stop ends a spinning upload, so that the test can fail.
  const bool session_opened = wait_for_requests("POST", "/v1/uploads");
  if (!session_opened) stop.request_stop();
  ASSERT_TRUE(session_opened);
  ASSERT_EQ(count("POST", "/v1/uploads"), 1u);
  gate.reset();  // closed for ever: it no longer holds anything back
  // A guard against a hang only; the stop ends a spinning upload so that the test can fail.
  const bool ended = uploading.wait_for(kPatience) == std::future_status::ready;
  if (!ended) stop.request_stop();
  ASSERT_TRUE(ended);
  auto id = uploading.get();
  ASSERT_TRUE(id) << id.error().chain_text();
  EXPECT_EQ(count("PUT", "/v1/uploads/{u}/chunks/{i}"), 1u);
}

// Downloads of content the service altered.
class TamperTest : public TransferTest {
 protected:
  void SetUp() override {
    TransferTest::SetUp();
    auto id = upload(make_file(2 * kChunk + 3));
    ASSERT_TRUE(id) << id.error().chain_text();
    id_ = *id;
    original_record_ = stored_file(id_);
    auto row = records().file_row(id_);
    ASSERT_TRUE(row) << row.error().chain_text();
    original_row_ = std::move(*row);
    auto chunks = records().chunks(id_);
    ASSERT_TRUE(chunks) << chunks.error().chain_text();
    original_chunks_ = std::move(*chunks);
  }

  // The file as it was uploaded: its rows and its chunks, and no fault.
  void restore() {
    service().faults().clear();
    ASSERT_TRUE(records().put_file(original_row_));
    put_chunks(original_chunks_);
  }
  // Replaces the sealed chunks on the service's disk.
  void put_chunks(const std::vector<std::string>& chunks) {
    for (std::uint32_t i = 0; i < chunks.size(); ++i) {
      ASSERT_TRUE(records().replace_chunk(id_, i, chunks[i]));
    }
  }
  // Stores `index` in the file's row; the service names the account as its author.
  void store_index(json::Value index) {
    ds::testing::StoredFile row = original_row_;
    row.index = std::move(index);
    ASSERT_TRUE(records().put_file(row));
  }
  // The service's next answer to the file's record request.
  void serve_record(const json::Value& record) {
    fault("GET", api::endpoints::file(id_), ds::Fault{.status = 200, .body = record.dump()});
  }
  // The original index, changed by `edit` and signed again with a key that is not the account's.
  json::Value resigned_index(const std::function<void(crypto::FileIndex&)>& edit) {
    auto index = crypto::deserialize_file_index(original_record_["index"]).value();
    edit(index);
    auto other = crypto::signing_key_from_seed(crypto::random_key());
    index.author_pk = crypto::b64_encode(other.public_key);
    return crypto::serialize_file_index(crypto::sign_index(std::move(index), other));
  }
  // The record with the index changed and signed again by another author, as a service
  // rebuilding an index would serve it.
  void rebuild_index(const std::function<void(crypto::FileIndex&)>& edit) {
    json::Value record = original_record_;
    record["index"] = resigned_index(edit);
    record["author_username"] = "mallory";
    serve_record(record);
  }

  std::string id_;
  json::Value original_record_;
  ds::testing::StoredFile original_row_;
  std::vector<std::string> original_chunks_;
};

TEST_F(TamperTest, AlteredContentIsRefusedBeforeItIsHandedOver) {
  struct Case {
    std::string name;
    std::function<void()> alter;
    std::string message;
    std::size_t blocks_before;  // chunks handed over before the failure
  };
  const std::vector<Case> cases = {
      {"octet modifié",
       [&] {
         std::vector<std::string> chunks = original_chunks_;
         chunks[1][100] ^= 1;
         put_chunks(chunks);
       },
       "Morceau 1 : déchiffrement impossible", 1},
      {"morceaux échangés",
       [&] {
         std::vector<std::string> chunks = original_chunks_;
         std::swap(chunks[0], chunks[1]);
         put_chunks(chunks);
       },
       "Morceau 0 : déchiffrement impossible", 0},
      {"index réordonné",
       [&] { rebuild_index([](crypto::FileIndex& x) { std::swap(x.chunks[0], x.chunks[1]); }); },
       std::string(kInconsistentIndex), 0},
      {"entrée hors plage", [&] { rebuild_index([](crypto::FileIndex& x) { x.chunks[2].i = 7; }); },
       std::string(kInconsistentIndex), 0},
      {"morceau final déplacé",
       [&] {
         rebuild_index([](crypto::FileIndex& x) { std::swap(x.chunks[1].size, x.chunks[2].size); });
       },
       std::string(kInconsistentIndex), 0},
      {"taille totale fausse",
       [&] { rebuild_index([](crypto::FileIndex& x) { x.total_size += 1; }); },
       std::string(kInconsistentIndex), 0},
      {"nombre de morceaux faux",
       [&] { rebuild_index([](crypto::FileIndex& x) { x.chunk_count = 2; }); },
       std::string(kInconsistentIndex), 0},
      {"index tronqué",
       [&] {
         rebuild_index([](crypto::FileIndex& x) {
           x.chunks.pop_back();
           x.chunk_count = 2;
           x.total_size = 2 * kFull;
         });
       },
       std::string(kInconsistentIndex), 0},
      {"index d'un autre fichier",
       [&] { rebuild_index([](crypto::FileIndex& x) { x.file_id = crypto::new_uuid_string(); }); },
       std::string(kInconsistentIndex), 0},
      {"index de l'utilisateur signé par une autre clé",
       [&] { store_index(resigned_index([](crypto::FileIndex&) {})); },
       std::string(kInvalidIndexSignature), 0},
      {"signature cassée",
       [&] {
         json::Value index = original_record_["index"];
         index["total_size"] = index["total_size"].get<std::uint64_t>() + 1;
         store_index(index);
       },
       std::string(kInvalidIndexSignature), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restore();
    c.alter();
    std::size_t blocks = 0;
    auto got = download_file(drive(), id_, [&](ByteView) { ++blocks; });
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.message);
    EXPECT_EQ(blocks, c.blocks_before);
  }
  // Another author's index that is well formed is accepted on its own key.
  restore();
  rebuild_index([](crypto::FileIndex&) {});
  EXPECT_TRUE(download(id_));
}

TEST_F(TamperTest, ReferencesAreTriedBeforeTheChunkEndpoint) {
  std::map<std::string, std::string> by_ref = {{"ab/cd_9-Z", original_chunks_[0]},
                                               {"long", original_chunks_[1] + "x"}};
  service().routes().add("GET", "/v1/files/c/{ref*}",
                         [by_ref](const ds::Request& r, const ds::Instance&) {
                           auto it = by_ref.find(r.params.at("ref"));
                           if (it == by_ref.end()) return ds::Response::error(404, "NO", "absent");
                           return ds::Response::bytes(200, it->second);
                         });
  json::Value record = original_record_;
  record["chunk_refs"] =
      json::parse_value(R"([["a.b","a b","%41","é","","ab/cd_9-Z"],["absent"],[]])").value();
  serve_record(record);
  auto got = download(id_);
  ASSERT_TRUE(got) << got.error().chain_text();
  auto refs = service().log().matching("GET", "/v1/files/c/{ref*}");
  std::set<std::string> asked;
  for (const auto& r : refs) {
    asked.insert(r.target);
    EXPECT_FALSE(r.header("authorization"));
  }
  EXPECT_EQ(asked, (std::set<std::string>{"/v1/files/c/ab/cd_9-Z", "/v1/files/c/absent"}));
  // Chunk 0 from its reference; chunk 1's reference answered 404 once; chunks 1 and 2 from the
  // endpoint, with the token.
  EXPECT_EQ(refs.size(), 2u);
  auto fallback = service().log().matching("GET", "/v1/files/chunk");
  ASSERT_EQ(fallback.size(), 2u);
  for (const auto& r : fallback) EXPECT_TRUE(r.header("authorization"));

  // A reference that answers one byte too many fails the download, fallback or not.
  record["chunk_refs"] = json::parse_value(R"([[],["long"]])").value();
  serve_record(record);
  auto too_long = download(id_);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message(), "Morceau 1 : taille inattendue");

  // chunk_refs of the wrong shape counts as no references at all.
  service().log().clear();
  record["chunk_refs"] = json::parse_value(R"([["ab/cd_9-Z"],"long"])").value();
  serve_record(record);
  EXPECT_TRUE(download(id_));
  EXPECT_EQ(count("GET", "/v1/files/c/{ref*}"), 0u);
}

TEST_F(TamperTest, ChunksFinishingOutOfOrderAreHandedOverInOrder) {
  // The first chunk asked for by its reference, the way the service's records name them.
  fault("GET", "/v1/files/c/{ref*}", ds::Fault{.delay = 300ms});
  auto got = download(id_);
  ASSERT_TRUE(got) << got.error().chain_text();
  EXPECT_TRUE(got->content == read_all(dir_.path() / "f"));
}

TEST_F(TamperTest, PlacedChunksLandAtTheirOffsetsFromTheirWorkersAndAFailedOneNever) {
  // A reader waits in the last chunk, which goes first; the first two chunks asked for are
  // slow to come: whatever the order they arrive in, each lands at its offset.
  fault("GET", "/v1/files/c/{ref*}", ds::Fault{.delay = 300ms}, 2);
  Placed placed;
  auto got = download_placed(id_, placed, [] { return std::optional<std::uint64_t>(2 * kChunk); });
  ASSERT_TRUE(got) << got.error().chain_text();
  EXPECT_EQ(got->size, 2 * kChunk + 3);
  EXPECT_TRUE(placed.joined() == read_all(dir_.path() / "f"));
  EXPECT_FALSE(placed.threads.contains(std::this_thread::get_id()));

  // The checks before the first chunk and each chunk's own stay: an altered chunk is never
  // handed over, and fails the download.
  struct Case {
    std::string name;
    std::function<void()> alter;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"octet modifié",
       [&] {
         std::vector<std::string> chunks = original_chunks_;
         chunks[1][100] ^= 1;
         put_chunks(chunks);
       },
       "Morceau 1 : déchiffrement impossible"},
      {"index réordonné",
       [&] { rebuild_index([](crypto::FileIndex& x) { std::swap(x.chunks[0], x.chunks[1]); }); },
       std::string(kInconsistentIndex)},
      {"signature cassée",
       [&] {
         json::Value index = original_record_["index"];
         index["total_size"] = index["total_size"].get<std::uint64_t>() + 1;
         store_index(index);
       },
       std::string(kInvalidIndexSignature)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restore();
    c.alter();
    Placed failed;
    auto refused = download_placed(id_, failed);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), c.message);
    EXPECT_FALSE(failed.pieces.contains(kChunk));
  }
}

TEST_F(TransferTest, PlacedDownloadsFetchTheChunkAReaderWaitsForFirst) {
  // Twelve entries, each with one reference; the service holds every answer until released.
  constexpr std::uint32_t kEntries = 12;
  std::vector<std::string> refs;
  for (std::uint32_t i = 0; i < kEntries; ++i) refs.push_back(fmt::format("r{}", i));
  const std::string id = crypto::new_uuid_string();
  put_signed_file(id, kEntries, (kEntries - 1) * kChunk + 1, refs);
  struct Held {
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    std::vector<std::string> asked;
  };
  auto held = std::make_shared<Held>();
  service().routes().add("GET", "/v1/files/c/{ref*}",
                         [held](const ds::Request& r, const ds::Instance&) {
                           std::unique_lock lock(held->mutex);
                           held->asked.push_back(r.params.at("ref"));
                           held->changed.notify_all();
                           held->changed.wait(lock, [&] { return held->released; });
                           return ds::Response::bytes(200, "x");
                         });
  auto release = [held] {
    std::lock_guard lock(held->mutex);
    held->released = true;
    held->changed.notify_all();
  };
  struct ReleaseAtEnd {
    std::function<void()> release;
    ~ReleaseAtEnd() { release(); }
  } release_at_end{release};

  // A reader waits at chunk 10 from the start: it goes alone, the others wait for it. Then the
  // reader waits at chunk 11 as well: a free worker takes it, still before the others.
  std::atomic<std::uint64_t> waiting_at{10 * kChunk + 5};
  const WantedOffset wanted = [&]() -> std::optional<std::uint64_t> { return waiting_at.load(); };
  Placed placed;
  Result<crypto::FileMeta> got = fail("pas encore");
  std::jthread downloader([&] { got = download_placed(id, placed, wanted); });
  {
    std::unique_lock lock(held->mutex);
    ASSERT_TRUE(held->changed.wait_for(lock, kPatience, [&] { return !held->asked.empty(); }));
    EXPECT_EQ(held->asked, std::vector<std::string>{"r10"});
  }
  waiting_at = 11 * kChunk;
  {
    std::unique_lock lock(held->mutex);
    ASSERT_TRUE(held->changed.wait_for(lock, kPatience, [&] { return held->asked.size() > 1; }));
    EXPECT_EQ(held->asked, (std::vector<std::string>{"r10", "r11"}));
  }
  release();
  downloader.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().ends_with(" : taille inattendue")) << got.error().message();
  EXPECT_TRUE(placed.pieces.empty());
}

TEST_F(TransferTest, AnIndexWithoutEntriesHandsOverNothing) {
  const std::string id = crypto::new_uuid_string();
  auto make = [&](std::uint64_t meta_size) { put_signed_file(id, 0, meta_size); };
  make(0);
  ProgressLog progress;
  auto got = download(id, progress.sink());
  ASSERT_TRUE(got) << got.error().chain_text();
  EXPECT_EQ(got->blocks, 0u);
  EXPECT_EQ(progress.calls, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 0}}));

  make(10);
  ProgressLog progress10;
  auto mismatch = download(id, progress10.sink());
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(), kDecryptedSizeMismatch);
  EXPECT_EQ(progress10.calls, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{10, 10}}));
}

TEST_F(TransferTest, TheDownloadWindowRunsAtMostEightChunksAheadOfTheHandOver) {
  // Twelve entries, each with one reference. The service holds the answer of the first one;
  // every other reference answers one byte, which fails its chunk at once.
  constexpr std::uint32_t kEntries = 12;
  std::vector<std::string> refs;
  for (std::uint32_t i = 0; i < kEntries; ++i) refs.push_back(fmt::format("r{}", i));
  const std::string id = crypto::new_uuid_string();
  put_signed_file(id, kEntries, (kEntries - 1) * kChunk + 1, refs);

  // Shared with the route, which may still be called for a request the client gave up.
  struct Held {
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    std::set<std::string> asked;
  };
  auto held = std::make_shared<Held>();
  service().routes().add("GET", "/v1/files/c/{ref*}",
                         [held](const ds::Request& r, const ds::Instance&) {
                           std::unique_lock lock(held->mutex);
                           held->asked.insert(r.params.at("ref"));
                           held->changed.notify_all();
                           if (r.params.at("ref") == "r0") {
                             held->changed.wait(lock, [&] { return held->released; });
                           }
                           return ds::Response::bytes(200, "x");
                         });
  auto release = [held] {
    std::lock_guard lock(held->mutex);
    held->released = true;
    held->changed.notify_all();
  };
  // The bytes the download has received so far, as its progress hears them.
  struct Heard {
    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t done = 0;
  } heard;
  auto progress = [&heard](std::uint64_t done, std::uint64_t) {
    std::lock_guard lock(heard.mutex);
    heard.done = std::max(heard.done, done);
    heard.changed.notify_all();
  };

  std::size_t blocks = 0;
  Result<crypto::FileMeta> got = fail("pas encore");
  std::jthread downloader([&] {
    got = download_file(
        drive(), id, [&](ByteView) { ++blocks; }, progress);
  });
  // Released before the downloader is joined, however the test ends.
  struct ReleaseAtEnd {
    std::function<void()> release;
    ~ReleaseAtEnd() { release(); }
  } release_at_end{release};
  {
    std::unique_lock lock(held->mutex);
    // The eight chunks of the window are asked for at once.
    ASSERT_TRUE(held->changed.wait_for(lock, kPatience,
                                       [&] { return held->asked.size() >= kChunksInFlight; }));
  }
  {
    // The seven quick answers, a byte each, have reached their workers, which are then free to
    // ask for a ninth chunk were the window to let one through.
    std::unique_lock lock(heard.mutex);
    ASSERT_TRUE(
        heard.changed.wait_for(lock, kPatience, [&] { return heard.done >= kChunksInFlight - 1; }));
  }
  {
    std::lock_guard lock(held->mutex);
    EXPECT_EQ(held->asked, (std::set<std::string>{"r0", "r1", "r2", "r3", "r4", "r5", "r6", "r7"}));
  }
  release();
  downloader.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "Morceau 0 : taille inattendue");
  EXPECT_EQ(blocks, 0u);
  std::lock_guard lock(held->mutex);
  EXPECT_EQ(held->asked.size(), kChunksInFlight);  // no chunk started after the failed one
}

// The downloads of a drive hold at most its budget of chunk buffers together: while one holds
// them all, the next waits for its first buffer without asking for any chunk, and starts once
// the first gives its buffers back.
TEST_F(TransferTest, DownloadsShareTheDrivesChunkBudgetAndWaitTheirTurn) {
  ASSERT_EQ(drive().chunk_budget().capacity(), kDefaultChunkBuffers);
  ASSERT_EQ(kDefaultChunkBuffers, std::size_t{kChunksInFlight});
  std::vector<std::string> first_refs, second_refs;
  for (std::uint32_t i = 0; i < 12; ++i) first_refs.push_back(fmt::format("a{}", i));
  for (std::uint32_t i = 0; i < 3; ++i) second_refs.push_back(fmt::format("b{}", i));
  const std::string first = crypto::new_uuid_string();
  const std::string second = crypto::new_uuid_string();
  put_signed_file(first, 12, 11 * kChunk + 1, first_refs);
  put_signed_file(second, 3, 2 * kChunk + 1, second_refs);

  struct Held {
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    std::set<std::string> asked;
  };
  auto held = std::make_shared<Held>();
  // The first file's first chunk is held; every other answer is one byte, which fails its chunk.
  service().routes().add("GET", "/v1/files/c/{ref*}",
                         [held](const ds::Request& r, const ds::Instance&) {
                           std::unique_lock lock(held->mutex);
                           held->asked.insert(r.params.at("ref"));
                           held->changed.notify_all();
                           if (r.params.at("ref") == "a0") {
                             held->changed.wait(lock, [&] { return held->released; });
                           }
                           return ds::Response::bytes(200, "x");
                         });
  auto release = [held] {
    std::lock_guard lock(held->mutex);
    held->released = true;
    held->changed.notify_all();
  };
  struct ReleaseAtEnd {
    std::function<void()> release;
    ~ReleaseAtEnd() { release(); }
  } release_at_end{release};

  Result<crypto::FileMeta> got_first = fail("pas encore");
  Result<crypto::FileMeta> got_second = fail("pas encore");
  std::jthread first_download([&] { got_first = download_file(drive(), first, [](ByteView) {}); });
  {
    std::unique_lock lock(held->mutex);
    ASSERT_TRUE(held->changed.wait_for(lock, kPatience,
                                       [&] { return held->asked.size() >= kChunksInFlight; }));
  }
  ASSERT_TRUE(eventually([&] { return drive().chunk_budget().in_use() == kDefaultChunkBuffers; }));
  std::jthread second_download(
      [&] { got_second = download_file(drive(), second, [](ByteView) {}); });
  ASSERT_TRUE(eventually([&] { return drive().chunk_budget().waiting() == 1; }));
  {
    std::lock_guard lock(held->mutex);
    EXPECT_FALSE(held->asked.contains("b0"));
  }
  release();
  first_download.join();
  second_download.join();
  ASSERT_FALSE(got_first);
  EXPECT_EQ(got_first.error().message(), "Morceau 0 : taille inattendue");
  ASSERT_FALSE(got_second);
  EXPECT_EQ(got_second.error().message(), "Morceau 0 : taille inattendue");
  EXPECT_TRUE(held->asked.contains("b0"));
  EXPECT_EQ(drive().chunk_budget().in_use(), 0u);
  EXPECT_LE(drive().chunk_budget().most_in_use(), kDefaultChunkBuffers);
}

// Placed downloads draw from the same budget as downloads in order, either way round: a
// download holding every place keeps the next one waiting for its first, without a chunk asked,
// and every place is back once both ended.
TEST_F(TransferTest, PlacedAndInOrderDownloadsShareOneChunkBudget) {
  struct Held {
    std::mutex mutex;
    std::condition_variable changed;
    int released_round = -1;
    std::set<std::string> asked;
  };
  auto held = std::make_shared<Held>();
  // "a{round}-{i}" is held until its round is released; "b…" is one byte at once (a failure).
  service().routes().add(
      "GET", "/v1/files/c/{ref*}", [held](const ds::Request& r, const ds::Instance&) {
        const std::string ref = r.params.at("ref");
        std::unique_lock lock(held->mutex);
        held->asked.insert(ref);
        held->changed.notify_all();
        if (ref.starts_with("a")) {
          const int round = ref[1] - '0';
          held->changed.wait(lock, [&] { return held->released_round >= round; });
        }
        return ds::Response::bytes(200, "x");
      });
  auto release = [held](int round) {
    std::lock_guard lock(held->mutex);
    held->released_round = round;
    held->changed.notify_all();
  };
  struct ReleaseAtEnd {
    std::function<void()> release;
    ~ReleaseAtEnd() { release(); }
  } release_at_end{[&] { release(9); }};

  auto run = [&](bool placed, const std::string& id) -> Result<crypto::FileMeta> {
    if (!placed) return download_file(drive(), id, [](ByteView) {});
    return download_file_placed(drive(), id, [](std::uint64_t, ByteView) {});
  };
  const struct {
    bool first_placed, second_placed;
  } cases[] = {{true, false}, {false, true}, {true, true}};
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "first placed " << c.first_placed << ", second placed " << c.second_placed);
    std::vector<std::string> first_refs, second_refs;
    for (std::uint32_t i = 0; i < 12; ++i) first_refs.push_back(fmt::format("a{}-{}", round, i));
    for (std::uint32_t i = 0; i < 3; ++i) second_refs.push_back(fmt::format("b{}-{}", round, i));
    const std::string first = crypto::new_uuid_string();
    const std::string second = crypto::new_uuid_string();
    put_signed_file(first, 12, 11 * kChunk + 1, first_refs);
    put_signed_file(second, 3, 2 * kChunk + 1, second_refs);

    Result<crypto::FileMeta> got_first = fail("pas encore");
    Result<crypto::FileMeta> got_second = fail("pas encore");
    std::jthread first_download([&] { got_first = run(c.first_placed, first); });
    ASSERT_TRUE(
        eventually([&] { return drive().chunk_budget().in_use() == kDefaultChunkBuffers; }));
    std::jthread second_download([&] { got_second = run(c.second_placed, second); });
    ASSERT_TRUE(eventually([&] { return drive().chunk_budget().waiting() == 1; }));
    {
      std::lock_guard lock(held->mutex);
      EXPECT_FALSE(held->asked.contains(second_refs[0]));
      EXPECT_FALSE(held->asked.contains(second_refs[1]));
    }
    release(round);
    first_download.join();
    second_download.join();
    ASSERT_FALSE(got_first);
    EXPECT_TRUE(got_first.error().message().ends_with(" : taille inattendue"))
        << got_first.error().message();
    ASSERT_FALSE(got_second);
    EXPECT_TRUE(got_second.error().message().ends_with(" : taille inattendue"))
        << got_second.error().message();
    EXPECT_EQ(drive().chunk_budget().in_use(), 0u);
    EXPECT_EQ(drive().chunk_budget().waiting(), 0u);
    EXPECT_LE(drive().chunk_budget().most_in_use(), kDefaultChunkBuffers);
    ++round;
  }
}

TEST(ChunkBudget, TakesUpToItsCapacityAndAWaiterGetsTheNextPlaceOrItsStop) {
  ChunkBudget budget(2);
  EXPECT_TRUE(budget.try_take());
  EXPECT_TRUE(budget.take({}));
  EXPECT_FALSE(budget.try_take());  // full
  {
    std::stop_source stop;
    std::jthread stopped([&] { EXPECT_FALSE(budget.take(stop.get_token())); });
    while (budget.waiting() == 0) std::this_thread::yield();
    stop.request_stop();
  }
  EXPECT_EQ(budget.waiting(), 0u);
  {
    std::jthread served([&] { EXPECT_TRUE(budget.take({})); });
    while (budget.waiting() == 0) std::this_thread::yield();
    budget.give_back(1);
  }
  EXPECT_EQ(budget.in_use(), 2u);
  budget.give_back(2);
  EXPECT_EQ(budget.in_use(), 0u);
  EXPECT_EQ(budget.most_in_use(), 2u);
  EXPECT_EQ(ChunkBudget(0).capacity(), 1u);  // never none: no download could start
}

TEST(ChunkPlan, GivesSealedSizesOfEachRange) {
  EXPECT_TRUE(chunk_plan(2, 2, 100).empty());
  EXPECT_EQ(chunk_plan(0, 1, 0), (std::vector<crypto::IndexChunk>{{0, 45}}));
  EXPECT_EQ(chunk_plan(1, 3, 2 * kChunk + 1),
            (std::vector<crypto::IndexChunk>{{1, kFull}, {2, 46}}));
}

}  // namespace
}  // namespace velto::drive::testing
