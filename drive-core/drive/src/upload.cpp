#include "drive-core/drive/upload.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "cancelled.h"
#include "chunk_counters.h"
#include "chunk_plan.h"
#include "drive-core/api/endpoints.h"
#include "drive-core/api/request_sender.h"
#include "drive-core/api/typed_requests.h"
#include "drive-core/crypto/base64.h"
#include "drive-core/crypto/chunk_container.h"
#include "drive-core/crypto/chunk_sealer.h"
#include "drive-core/crypto/envelope.h"
#include "drive-core/crypto/file_index.h"
#include "drive-core/crypto/file_meta.h"
#include "drive-core/crypto/random.h"
#include "drive-core/drive/item_keys.h"
#include "drive-core/drive/session.h"
#include "transfer_attempts.h"

namespace velto::drive {
namespace {

using api::ApiError;

// What is compared before the commit to notice a file changed while it was read.
struct FileStamp {
  std::uint64_t size = 0;
  std::int64_t mtime_sec = 0;
  std::int64_t mtime_nsec = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

std::string read_error(const std::filesystem::path& path, std::string_view cause) {
  return fmt::format("Lecture de {} : {}", path.string(), cause);
}

Result<FileStamp> stamp_of(const SendFileRequest& request) {
  const std::filesystem::path& shown = request.shown();
  struct stat st {};
  if (::stat(request.path.c_str(), &st) != 0) return fail(read_error(shown, std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return fail(read_error(shown, "pas un fichier ordinaire"));
  return FileStamp{static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

// Plaintext bytes of chunk `i` of a file of `size` bytes; 0 past the end of the file.
std::size_t chunk_length(std::uint32_t i, std::uint64_t size) {
  const std::uint64_t start = std::uint64_t{i} * crypto::chunk_plain_size;
  if (start >= size) return 0;
  return static_cast<std::size_t>(std::min<std::uint64_t>(size - start, crypto::chunk_plain_size));
}

// A file opened for reading, closed with the object.
class ReadFile {
 public:
  static Result<ReadFile> open(const SendFileRequest& request) {
    int fd = ::open(request.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      return fail(
          fmt::format("Ouverture de {} : {}", request.shown().string(), std::strerror(errno)));
    }
    return ReadFile(fd);
  }
  ReadFile(ReadFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ReadFile& operator=(ReadFile&&) = delete;
  ~ReadFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Reads exactly out.size() bytes at `offset`.
  Result<void> read_exact(const std::filesystem::path& path, std::uint64_t offset,
                          std::span<std::uint8_t> out) const {
    std::size_t done = 0;
    while (done < out.size()) {
      ssize_t got =
          ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return fail(read_error(path, std::strerror(errno)));
      if (got == 0) return fail(read_error(path, "fin de fichier inattendue"));
      done += static_cast<std::size_t>(got);
    }
    return {};
  }

 private:
  explicit ReadFile(int fd) : fd_(fd) {}
  int fd_;
};

// One chunk's container as the HTTP client takes it: each piece of plaintext is read from the
// file straight into the client's send buffer and sealed there, so a chunk needs no memory of
// its own. Every pass over it (each attempt, each resend) reads the file again under a fresh
// nonce. A failed read ends the request; `failure` keeps it.
class ChunkProducer {
 public:
  ChunkProducer(const ReadFile& file, const std::filesystem::path& shown,
                crypto::ChunkSealer sealer, std::uint64_t start, std::size_t plain_size)
      : file_(file), shown_(shown), sealer_(std::move(sealer)), start_(start), plain_(plain_size) {}

  [[nodiscard]] std::uint64_t size() const { return crypto::chunk_container_size(plain_); }
  [[nodiscard]] const std::optional<Error>& failure() const { return failure_; }

  void rewind() {
    sealer_.start(crypto::random_nonce(), plain_);
    position_ = 0;
  }

  bool fill(std::span<std::uint8_t> out) {
    constexpr std::uint64_t header = crypto::kChunkHeaderSize;
    const std::uint64_t tag_at = header + plain_;
    while (!out.empty()) {
      std::size_t n = 0;
      if (position_ < header) {
        n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), header - position_));
        std::copy_n(sealer_.header().begin() + static_cast<std::ptrdiff_t>(position_), n,
                    out.begin());
      } else if (position_ < tag_at) {
        n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), tag_at - position_));
        const std::uint64_t at = position_ - header;
        const auto piece = out.first(n);
        if (auto read = file_.read_exact(shown_, start_ + at, piece); !read) {
          failure_ = std::move(read).error();
          return false;
        }
        sealer_.seal(piece, at);
      } else {
        n = static_cast<std::size_t>(
            std::min<std::uint64_t>(out.size(), tag_at + crypto::kTagSize - position_));
        std::copy_n(sealer_.tag().begin() + static_cast<std::ptrdiff_t>(position_ - tag_at), n,
                    out.begin());
      }
      position_ += n;
      out = out.subspan(n);
    }
    return true;
  }

 private:
  const ReadFile& file_;
  const std::filesystem::path& shown_;
  crypto::ChunkSealer sealer_;
  const std::uint64_t start_;
  const std::size_t plain_;
  std::uint64_t position_ = 0;  // in the container, this pass
  std::optional<Error> failure_;
};

// The chunks in flight of one upload that a closing pause gate must stop.
class PauseRounds {
 public:
  void add(std::stop_source* round) {
    std::lock_guard lock(mutex_);
    rounds_.insert(round);
  }
  void remove(std::stop_source* round) {
    std::lock_guard lock(mutex_);
    rounds_.erase(round);
  }
  void stop_all() {
    std::lock_guard lock(mutex_);
    for (auto* round : rounds_) round->request_stop();
  }

 private:
  std::mutex mutex_;
  std::set<std::stop_source*> rounds_;
};

struct Upload {
  const Drive& drive;
  const SendFileRequest& request;
  std::uint64_t size = 0;
  std::uint32_t chunk_count = 0;
  std::uint64_t total = 0;
  std::string upload_id;
  std::string file_id;
  std::optional<std::string> upload_token;
  crypto::SecretKey file_key;
  std::optional<WatchedBool::Observer> gate;

  ChunkCounters counters;
  PauseRounds rounds;
  std::atomic<std::uint32_t> next_chunk{0};
  std::stop_source halt;  // the caller's stop, or the first chunk failure
  std::mutex error_mutex;
  std::optional<Error> first_error;  // guarded by error_mutex

  Upload(const Drive& d, const SendFileRequest& r, std::uint32_t chunks)
      : drive(d), request(r), counters(chunks) {}

  void record_failure(Error error) {
    {
      std::lock_guard lock(error_mutex);
      if (!first_error) first_error = std::move(error);
    }
    halt.request_stop();
  }

  // One attempt of one chunk: fresh session, count reset, PUT of the sealed bytes.
  std::expected<void, ApiError> chunk_attempt(std::uint32_t i, const api::RequestBody& body,
                                              std::stop_token stop) {
    if (auto session = attempt_session(drive, stop); !session) return session;
    counters.reset(i);
    std::string path;
    api::HeaderPairs headers;
    if (upload_token) {
      path = std::string(api::endpoints::kUploadChunk);
      headers = {{"X-Upload-Token", *upload_token}, {"X-Chunk-Index", std::to_string(i)}};
    } else {
      path = api::endpoints::upload_chunk(upload_id, i);
    }
    auto sent = api::send_api_request(drive.api(), api::Method::Put, path, headers, body,
                                      api::Auth::Bearer, api::AnswerReading::discard(), stop);
    if (!sent) return std::unexpected(std::move(sent).error());
    return {};
  }

  // A failed read of the file ends the retries: it is the chunk's error.
  std::expected<void, ApiError> send_retried(std::uint32_t i, const api::RequestBody& body,
                                             const ChunkProducer& chunk, std::stop_token stop) {
    return with_transfer_retry(
        drive,
        [&]() -> std::expected<void, ApiError> {
          auto sent = chunk_attempt(i, body, stop);
          if (!sent && chunk.failure()) {
            return std::unexpected(ApiError::Other{chunk.failure()->message()});
          }
          return sent;
        },
        stop);
  }

  // Sends one chunk; with a gate, a closing gate stops the round, and the chunk goes again
  // from attempt 1 once it opens.
  Result<void> send_chunk(std::uint32_t i, ChunkProducer& chunk) {
    const std::stop_token transfer = halt.get_token();
    auto report = [this, i](std::uint64_t n) {
      const std::uint64_t sum = counters.add(i, n);
      if (request.progress) request.progress(std::min(sum, total), total);
    };
    const api::RequestBody body = api::RequestBody::produced(
        {.size = chunk.size(),
         .rewind = [&chunk] { chunk.rewind(); },
         .fill = [&chunk](std::span<std::uint8_t> out) { return chunk.fill(out); },
         .progress = report});
    auto outcome = [&](std::expected<void, ApiError> sent) -> Result<void> {
      if (chunk.failure()) return fail(*chunk.failure());
      if (!sent) return fail(std::move(sent).error());
      return {};
    };
    if (!gate) return outcome(send_retried(i, body, chunk, transfer));
    for (;;) {
      if (!wait_until_true(*gate, transfer)) return cancelled();
      std::stop_source round;
      std::stop_callback follow(transfer, [&round] { round.request_stop(); });
      rounds.add(&round);
      // Registered first, then checked: a gate closing in between is seen by one or the other.
      // A gate whose owner is gone never opens again, and no longer holds the chunk back.
      if (!gate->value() && !gate->owner_gone()) round.request_stop();
      auto sent = send_retried(i, body, chunk, round.get_token());
      rounds.remove(&round);
      const bool paused = round.stop_requested() && !transfer.stop_requested();
      if (sent || !paused || chunk.failure()) return outcome(std::move(sent));
      counters.reset(i);
    }
  }

  void worker() {
    auto file = ReadFile::open(request);
    if (!file) return record_failure(std::move(file).error());
    const std::stop_token transfer = halt.get_token();
    while (!transfer.stop_requested()) {
      const std::uint32_t i = next_chunk.fetch_add(1);
      if (i >= chunk_count) return;
      if (gate && !wait_until_true(*gate, transfer)) return;
      auto sealer = crypto::ChunkSealer::create(file_key, file_id, i);
      if (!sealer) return record_failure(std::move(sealer).error());
      ChunkProducer chunk(*file, request.shown(), std::move(*sealer),
                          std::uint64_t{i} * crypto::chunk_plain_size, chunk_length(i, size));
      if (auto sent = send_chunk(i, chunk); !sent) return record_failure(std::move(sent).error());
    }
  }

  // Watches the gate for the chunks in flight until `done` is requested.
  void watch_gate(std::stop_token done) {
    WatchedBool::Observer observer = gate->fresh();
    for (;;) {
      if (!observer.value() && !observer.owner_gone()) rounds.stop_all();
      auto wake = observer.wait_for_change(done);
      // Owner gone: the chunks in flight decide alone.
      if (wake != WatchedBool::Wake::Changed) return;
    }
  }

  // Runs the chunk workers; the first failure stops and joins the others.
  Result<void> send_chunks(std::stop_token caller) {
    std::stop_callback follow(caller, [this] { halt.request_stop(); });
    const std::uint32_t workers = std::min(kChunksInFlight, chunk_count);
    {
      std::vector<std::jthread> threads;
      std::jthread watcher;
      if (gate) watcher = std::jthread([this](std::stop_token done) { watch_gate(done); });
      threads.reserve(workers);
      for (std::uint32_t w = 0; w < workers; ++w) threads.emplace_back([this] { worker(); });
      for (auto& t : threads) t.join();
    }  // the watcher is stopped and joined here
    std::lock_guard lock(error_mutex);
    if (first_error) return fail(std::move(*first_error));
    if (caller.stop_requested()) return cancelled();
    return {};
  }
};

// POST /v1/uploads under the retry rule, each attempt renewing the session first.
Result<json::Value> upload_session(const Drive& drive, std::uint64_t chunk_count,
                                   std::uint64_t total, std::string_view folder_id,
                                   std::stop_token stop) {
  json::Value body = {
      {"folder_id", folder_id}, {"chunk_count", chunk_count}, {"total_size", total}};
  auto attempt = [&]() -> std::expected<json::Value, ApiError> {
    if (auto session = attempt_session(drive, stop); !session) {
      return std::unexpected(std::move(session).error());
    }
    return api::request_json(drive.api(), api::Method::Post, api::endpoints::kUploads,
                             api::RequestBody::json(body), api::Auth::Bearer, stop);
  };
  auto answer = with_transfer_retry(drive, attempt, stop);
  if (!answer) return fail(std::move(answer).error());
  return std::move(*answer);
}

Result<json::Value> commit_body(Upload& up, std::stop_token stop) {
  const SendFileRequest& r = up.request;
  crypto::FileMeta meta{.name = r.name,
                        .mime = r.mime,
                        .size = up.size,
                        .modified = r.modified ? *r.modified : api::unix_now()};
  Bytes sealed_meta = VELTO_TRY(crypto::encrypt_meta(up.file_key, up.file_id, meta));
  crypto::FileIndex index{.v = 1,
                          .file_id = up.file_id,
                          .upload_id = up.upload_id,
                          .chunk_count = up.chunk_count,
                          .chunks = chunk_plan(0, up.chunk_count, up.size),
                          .total_size = up.total,
                          .meta_enc = crypto::b64_encode(sealed_meta),
                          .author_pk = crypto::b64_encode(up.drive.signing_key().public_key),
                          .sig = {}};
  index = crypto::sign_index(std::move(index), up.drive.signing_key());

  json::Value body = VELTO_TRY(name_fields(up.drive, r.parent_id, up.file_id, r.name, stop));
  body["index"] = crypto::serialize_file_index(index);
  crypto::SecretKey folder = VELTO_TRY(folder_key(up.drive, r.parent_id, stop));
  body["wrapped_fek"] = crypto::b64_encode(crypto::wrap_key(folder, up.file_key, up.file_id));
  if (r.replaces) body["replaces"] = *r.replaces;
  return body;
}

// The file the session named exists on the service: only its commit makes it. A lookup that
// fails in a way that may pass is tried again under the transfer retry rule: a busy service
// must not turn a commit it took into a failed upload, sent again as a second file.
bool file_exists(const Drive& drive, std::string_view file_id, std::stop_token stop) {
  for (std::uint32_t attempt = 1;; ++attempt) {
    auto found =
        authed_request(drive, api::Method::Get, api::endpoints::file(file_id), nullptr, stop);
    if (found) return true;
    const auto* api_error = found.error().find<ApiError>();
    if (!api_error || !api::is_retryable(*api_error) || attempt >= kRequestAttempts ||
        stop.stop_requested() || !drive.retry_sleep(retry_delay(*api_error, attempt), stop)) {
      return false;
    }
  }
}

// Everything after the session opened; any error here leads to the abort.
Result<void> fill_and_commit(Upload& up, const FileStamp& before, std::stop_token stop) {
  VELTO_TRY(up.send_chunks(stop));
  // A file changed while it was read would be committed as a mix of two versions.
  FileStamp after = VELTO_TRY(stamp_of(up.request));
  if (after != before) {
    return fail(fmt::format("Fichier modifié pendant l'envoi : {}", up.request.shown().string()));
  }
  json::Value body = VELTO_TRY(commit_body(up, stop));
  auto committed = authed_request(up.drive, api::Method::Post,
                                  api::endpoints::upload_commit(up.upload_id), body, stop);
  // A failed commit may still have been taken: the connection dropped after the service
  // committed, and the commit went again to the next server, whose answer (the upload it no
  // longer knows, a busy store, the name now taken by this very file) is the one seen here.
  // Only the commit makes the session's file, so its presence tells.
  if (!committed && !stop.stop_requested() && file_exists(up.drive, up.file_id, stop)) {
    return {};
  }
  if (!committed) return std::unexpected(std::move(committed).error());
  return {};
}

}  // namespace

std::vector<crypto::IndexChunk> chunk_plan(std::uint32_t first, std::uint32_t end,
                                           std::uint64_t size) {
  std::vector<crypto::IndexChunk> plan;
  if (first >= end) return plan;
  plan.reserve(end - first);
  for (std::uint32_t i = first; i < end; ++i) {
    plan.push_back({i, crypto::chunk_container_size(chunk_length(i, size))});
  }
  return plan;
}

Result<std::string> send_file(const Drive& drive, const SendFileRequest& request,
                              std::stop_token stop) {
  // From here on only the observer is used: the gate's owner may go away during the call.
  std::optional<WatchedBool::Observer> gate;
  if (request.pause_gate) gate = request.pause_gate->observe();
  const FileStamp before = VELTO_TRY(stamp_of(request));
  if (before.size > kUploadLimit) return fail(api::TooLarge{before.size, kUploadLimit});
  const crypto::EncryptedSize sizes = crypto::encrypted_size(before.size);

  json::Value session = VELTO_TRY(
      upload_session(drive, sizes.chunk_count, sizes.encrypted_size, request.parent_id, stop));
  auto upload_id = json::text_member(session, "upload_id");
  auto file_id = json::text_member(session, "file_id");
  if (!upload_id || !file_id) return fail(std::string(kInvalidUploadSession));

  Upload up(drive, request, static_cast<std::uint32_t>(sizes.chunk_count));
  up.size = before.size;
  up.chunk_count = static_cast<std::uint32_t>(sizes.chunk_count);
  up.total = sizes.encrypted_size;
  up.upload_id = std::move(*upload_id);
  up.file_id = std::move(*file_id);
  up.upload_token = json::text_member(session, "upload_token");
  up.file_key = crypto::random_key();
  up.gate = std::move(gate);

  if (auto done = fill_and_commit(up, before, stop); !done) {
    // A caller who stops wants no further request.
    if (!stop.stop_requested()) {
      (void)authed_request(drive, api::Method::Delete, api::endpoints::upload(up.upload_id));
    }
    return std::unexpected(std::move(done).error());
  }
  drive.remember_file_key(up.file_id, up.file_key);
  return std::move(up.file_id);
}

}  // namespace velto::drive
