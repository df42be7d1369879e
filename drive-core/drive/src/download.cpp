#include "drive-core/drive/download.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "cancelled.h"
#include "chunk_counters.h"
#include "drive-core/api/endpoints.h"
#include "drive-core/api/request_sender.h"
#include "drive-core/api/typed_requests.h"
#include "drive-core/crypto/base64.h"
#include "drive-core/crypto/chunk_container.h"
#include "drive-core/crypto/chunk_opener.h"
#include "drive-core/drive/chunk_budget.h"
#include "drive-core/drive/item_keys.h"
#include "drive-core/drive/session.h"
#include "drive-core/drive/upload.h"
#include "transfer_attempts.h"

namespace velto::drive {
namespace {

using api::ApiError;
using ChunkRefs = std::vector<std::vector<std::string>>;

// `chunk_refs` when it is a list of lists of texts; any other shape counts as no references.
ChunkRefs read_chunk_refs(const json::Value& record) {
  const json::Value* refs = json::member(record, "chunk_refs");
  if (!refs || !refs->is_array()) return {};
  ChunkRefs out;
  out.reserve(refs->size());
  for (const auto& list : *refs) {
    if (!list.is_array()) return {};
    auto& texts = out.emplace_back();
    for (const auto& ref : list) {
      if (!ref.is_string()) return {};
      texts.push_back(ref.get<std::string>());
    }
  }
  return out;
}

// The plaintext memory of one chunk, kept from one entry to the next. It is left uninitialised:
// the opener writes every byte of it before it is handed over.
class ChunkBuffer {
 public:
  ChunkBuffer() = default;
  ChunkBuffer(ChunkBuffer&& other) noexcept
      : memory_(std::move(other.memory_)),
        capacity_(std::exchange(other.capacity_, 0)),
        size_(std::exchange(other.size_, 0)) {}
  ChunkBuffer& operator=(ChunkBuffer&& other) noexcept {
    memory_ = std::move(other.memory_);
    capacity_ = std::exchange(other.capacity_, 0);
    size_ = std::exchange(other.size_, 0);
    return *this;
  }

  // The first `size` bytes; the memory grows when it is too small (its bytes are not kept).
  std::span<std::uint8_t> take(std::size_t size) {
    if (size > capacity_) {
      memory_.reset();  // the old memory goes before the new is taken
      memory_ = std::make_unique_for_overwrite<std::uint8_t[]>(size);
      capacity_ = size;
    }
    size_ = size;
    return plaintext();
  }
  [[nodiscard]] std::span<std::uint8_t> plaintext() const { return {memory_.get(), size_}; }

 private:
  std::unique_ptr<std::uint8_t[]> memory_;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
};

// What every chunk job of one download shares: the file, its key, references and entries,
// and the per-chunk byte counters. `fetch` is safe from several threads at once.
class ChunkSource {
 public:
  ChunkSource(const Drive& drive, std::string file_id, crypto::SecretKey key, ChunkRefs refs,
              std::vector<crypto::IndexChunk> entries)
      : drive_(drive),
        file_id_(std::move(file_id)),
        key_(std::move(key)),
        refs_(std::move(refs)),
        entries_(std::move(entries)),
        counters_(entries_.size()) {}

  [[nodiscard]] std::size_t count() const { return entries_.size(); }
  ChunkCounters& counters() { return counters_; }
  // The drive's budget, from which every download of it draws its chunk buffers.
  ChunkBudget& budget() const { return drive_.chunk_budget(); }

  // One entry: its references first, then the authenticated chunk endpoint. The sealed chunk
  // is opened as it arrives, from curl's receive buffer into `storage` (the memory of an earlier
  // chunk when there is one), and returned once its size and seal were checked. `report` hears
  // the bytes received.
  Result<ChunkBuffer> fetch(std::size_t j, std::stop_token stop, ChunkBuffer storage,
                            const api::ByteProgress& report) const {
    const crypto::IndexChunk& entry = entries_[j];
    // The index's shape was checked: every entry holds at least the container's overhead.
    crypto::ChunkOpener opener(key_, file_id_, entry.i,
                               storage.take(entry.size - crypto::kChunkOverhead));
    // Each attempt's body is taken from its first byte.
    auto receive = [&](std::string_view path, const api::HeaderPairs& headers,
                       api::Auth auth) -> std::expected<void, ApiError> {
      opener.restart();
      const api::AnswerReading reading{.keep = true,
                                       .max_bytes = api::kMaxChunkAnswerBytes,
                                       .progress = report,
                                       .sink = [&opener](ByteView piece) { opener.add(piece); }};
      auto answer = api::send_api_request(drive_.api(), api::Method::Get, path, headers,
                                          api::RequestBody(), auth, reading, stop);
      if (!answer) return std::unexpected(std::move(answer).error());
      return {};
    };
    bool received = false;
    if (j < refs_.size()) {
      for (const std::string& ref : refs_[j]) {
        auto path = api::endpoints::chunk_by_reference(ref);
        if (!path) continue;
        auto got = with_transfer_retry(
            drive_, [&] { return receive(*path, {}, api::Auth::None); }, stop);
        if (got) {
          received = true;
          break;
        }
      }
    }
    if (!received) {
      const api::HeaderPairs headers = {{"X-File-Id", file_id_},
                                        {"X-Chunk-Index", std::to_string(entry.i)}};
      auto got = with_transfer_retry(
          drive_,
          [&]() -> std::expected<void, ApiError> {
            if (auto session = attempt_session(drive_, stop); !session) {
              return std::unexpected(std::move(session).error());
            }
            return receive(api::endpoints::kFileChunk, headers, api::Auth::Bearer);
          },
          stop);
      if (!got) return fail(std::move(got).error());
    }
    if (opener.received() != entry.size) {
      return fail(fmt::format("Morceau {} : taille inattendue", entry.i));
    }
    VELTO_TRY(opener.finish());
    return storage;
  }

 private:
  const Drive& drive_;
  const std::string file_id_;
  const crypto::SecretKey key_;
  const ChunkRefs refs_;
  const std::vector<crypto::IndexChunk> entries_;
  ChunkCounters counters_;
};

class Download {
 public:
  Download(ChunkSource& source, const ProgressSink& progress, std::uint64_t total)
      : source_(source), budget_(source.budget()), progress_(progress), total_(total) {}
  Download(const Download&) = delete;
  Download& operator=(const Download&) = delete;
  // The buffers go, then their places in the drive's budget.
  ~Download() {
    ready_.clear();
    spare_.clear();
    budget_.give_back(buffers_);
  }

  // Hands every chunk to `on_data` in order, and the progress the workers made to `progress_`,
  // both on this thread and one call at a time; the first failing entry ends it.
  Result<void> run(const DataSink& on_data, std::stop_token caller) {
    std::stop_callback follow(caller, [this] { halt_.request_stop(); });
    const std::size_t count = source_.count();
    const std::size_t workers = std::min<std::size_t>(kChunksInFlight, count);
    std::vector<std::jthread> threads;
    threads.reserve(workers);
    for (std::size_t w = 0; w < workers; ++w) threads.emplace_back([this] { work(); });
    auto stop_workers = [&] {
      {
        std::lock_guard lock(mutex_);
        halt_.request_stop();
      }
      changed_.notify_all();
      threads.clear();  // joins
    };

    for (std::size_t next = 0; next < count; ++next) {
      Result<ChunkBuffer> chunk = fail("");
      bool taken = false;
      while (!taken) {
        std::optional<std::uint64_t> progressed;
        {
          std::unique_lock lock(mutex_);
          caller_wake_.wait(lock, halt_.get_token(),
                            [&] { return ready_.contains(next) || received_ > reported_; });
          if (received_ > reported_) {
            reported_ = received_;
            progressed = reported_;
          } else if (ready_.contains(next)) {
            chunk = std::move(ready_.extract(next).mapped());
            taken = true;
          } else {
            break;  // halted by the caller
          }
        }
        if (progressed) progress_(std::min(*progressed, total_), total_);
      }
      if (!taken) break;
      if (!chunk) {
        stop_workers();
        return std::unexpected(std::move(chunk).error());
      }
      on_data(chunk->plaintext());
      // The window moves once the chunk is handed over, its buffer kept for a later chunk:
      // eight chunks are all a download ever holds, however slowly the caller takes them, and
      // their memory is touched once. (A failed entry ended the download above: the window never
      // moves on to start another.)
      // Another download waiting for its first buffer gets this one's place (one is kept: the
      // download goes on).
      bool give_place = false;
      {
        std::lock_guard lock(mutex_);
        give_place = buffers_ > 1 && budget_.waiting() > 0;
        if (give_place) {
          --buffers_;
        } else {
          spare_.push_back(std::move(*chunk));
        }
        handed_out_ = next + 1;
      }
      chunk = fail("");  // the buffer given up, when it was not kept
      if (give_place) budget_.give_back(1);
      changed_.notify_all();
    }
    stop_workers();
    if (caller.stop_requested()) return cancelled();
    return {};
  }

 private:
  // Takes entries in order, never more than eight started and not yet handed out.
  // The buffer comes before the entry: whichever worker has one starts the lowest entry not
  // started, so the chunk the caller needs next is always on its way once any is.
  void work() {
    const std::stop_token halt = halt_.get_token();
    for (;;) {
      std::size_t j = 0;
      ChunkBuffer storage;
      if (!take_buffer(storage, halt)) return;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, halt, [&] {
          return next_start_ >= source_.count() || next_start_ < handed_out_ + kChunksInFlight;
        });
        if (halt.stop_requested() || next_start_ >= source_.count()) {
          spare_.push_back(std::move(storage));
          changed_.notify_all();
          return;
        }
        j = next_start_++;
      }
      Result<ChunkBuffer> chunk = fetch_chunk(j, std::move(storage), halt);
      {
        std::lock_guard lock(mutex_);
        ready_.insert_or_assign(j, std::move(chunk));
      }
      caller_wake_.notify_one();
    }
  }

  // A buffer for one chunk: a spare one of this download's, else a new place in the drive's
  // budget. The first place is waited for; a further one is taken only when free at once, else
  // the worker waits for a buffer of its own download to be handed back, which the first
  // buffer's chunk always is. False when `stop` came first.
  bool take_buffer(ChunkBuffer& storage, std::stop_token stop) {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (!spare_.empty()) {
        storage = std::move(spare_.back());
        spare_.pop_back();
        return true;
      }
      if (buffers_ == 0 && !claiming_first_) {
        claiming_first_ = true;
        lock.unlock();
        const bool taken = budget_.take(stop);
        lock.lock();
        claiming_first_ = false;
        if (taken) ++buffers_;
        changed_.notify_all();
        return taken;
      }
      if (budget_.try_take()) {
        ++buffers_;
        return true;
      }
      changed_.wait(lock, stop,
                    [&] { return !spare_.empty() || (buffers_ == 0 && !claiming_first_); });
      if (stop.stop_requested()) return false;
    }
  }

  // A worker received `n` more bytes of chunk `j`: the caller's thread reports the new sum.
  void received(std::size_t j, std::uint64_t n) {
    const std::uint64_t sum = source_.counters().add(j, n);
    {
      std::lock_guard lock(mutex_);
      received_ = std::max(received_, sum);
    }
    caller_wake_.notify_one();
  }

  // Chunk `j` in `storage`, the buffer take_buffer gave (the memory of a chunk handed over
  // earlier, when it is a spare one).
  Result<ChunkBuffer> fetch_chunk(std::size_t j, ChunkBuffer storage, std::stop_token stop) {
    api::ByteProgress report;
    if (progress_) {
      source_.counters().reset(j);
      report = [this, j](std::uint64_t n) { received(j, n); };
    }
    return source_.fetch(j, stop, std::move(storage), report);
  }

  ChunkSource& source_;
  ChunkBudget& budget_;
  const ProgressSink& progress_;
  const std::uint64_t total_;

  std::mutex mutex_;
  std::condition_variable_any changed_;      // the workers wait on it: the window moved
  std::condition_variable_any caller_wake_;  // the caller waits on it: a chunk or progress
  std::stop_source halt_;
  std::size_t next_start_ = 0;                        // guarded by mutex_
  std::size_t handed_out_ = 0;                        // chunks handed over and released; mutex_
  std::map<std::size_t, Result<ChunkBuffer>> ready_;  // guarded by mutex_
  std::vector<ChunkBuffer> spare_;                    // buffers of chunks handed over; mutex_
  std::size_t buffers_ = 0;      // places taken in the drive's chunk budget; mutex_
  bool claiming_first_ = false;  // a worker waits for the first place; mutex_
  std::uint64_t received_ = 0;   // the largest sum of the counters; mutex_
  std::uint64_t reported_ = 0;   // the last sum handed to progress_; mutex_
};

// Every chunk handed to `on_data` at its offset by the worker that opened it, so that writing
// overlaps the other workers' fetching and opening. Up to eight workers take the entries in
// order, each keeping its chunk memory from one entry to the next; the chunk holding the offset
// a reader waits for goes first, on a worker of its own when every worker is busy.
//
// Each worker holds one place in the drive's chunk budget for its buffer, taken before its first
// entry: the download waits for its first place, and a further worker starts only with a place
// free at once (else it ends, leaving the entries to the others). While another download waits
// for its first place, a worker that has handed its chunk over gives its place back, as long as
// one is kept: every worker hands over its own chunks, so one place is enough to move on. A
// worker gives its place back when it ends, so all are back once `run` returns.
class PlacedDownload {
 public:
  PlacedDownload(ChunkSource& source, const ProgressSink& progress, std::uint64_t total,
                 const WantedOffset& wanted)
      : source_(source),
        budget_(source.budget()),
        progress_(progress),
        total_(total),
        wanted_(wanted),
        started_(source.count(), false),
        left_(source.count()) {}

  Result<void> run(const PlacedDataSink& on_data, std::stop_token caller) {
    on_data_ = &on_data;
    std::stop_callback follow(caller, [this] { halt_.request_stop(); });
    const std::size_t workers = std::min<std::size_t>(kChunksInFlight, source_.count());
    {
      std::vector<std::jthread> threads;
      threads.reserve(workers);
      running_ = workers;
      for (std::size_t w = 0; w < workers; ++w) threads.emplace_back([this] { work(false); });
      std::vector<std::jthread> extra;  // the workers of waited-for chunks, ended or not
      for (;;) {
        std::optional<std::uint64_t> progressed;
        bool done = false;
        {
          std::unique_lock lock(mutex_);
          // A reader's wait is looked at every few milliseconds, and at once when a worker
          // is free: the workers themselves pick the waited-for chunk first.
          auto woken = [&] { return running_ == 0 || received_ > reported_; };
          if (wanted_) {
            caller_wake_.wait_for(lock, halt_.get_token(), kWantedPoll, woken);
          } else {
            caller_wake_.wait(lock, halt_.get_token(), woken);
          }
          if (received_ > reported_) {
            reported_ = received_;
            progressed = reported_;
          }
          done = running_ == 0 || halt_.stop_requested();
        }
        if (progressed) progress_(std::min(*progressed, total_), total_);
        if (done) break;
        if (wanted_ && may_add_worker()) {
          if (auto j = take_wanted(false)) {
            {
              std::lock_guard lock(mutex_);
              ++running_;
              ++urgent_;
            }
            extra.emplace_back([this, j = *j] { work(true, j); });
          }
        }
      }
      {
        std::lock_guard lock(mutex_);
        halt_.request_stop();
      }
      road_.notify_all();
      placed_.notify_all();
    }  // joins every worker
    if (failure_) return std::unexpected(std::move(*failure_));
    if (caller.stop_requested()) return cancelled();
    return {};
  }

 private:
  static constexpr auto kWantedPoll = std::chrono::milliseconds(5);
  static constexpr std::size_t kUrgentWorkers = 2;

  // Whether each regular worker under way has a chunk in hand (only then does a waited-for
  // chunk get a worker of its own: a free worker takes it first otherwise), and fewer than
  // kUrgentWorkers such workers are under way.
  bool may_add_worker() {
    std::lock_guard lock(mutex_);
    return regular_ > 0 && busy_ == regular_ && urgent_ < kUrgentWorkers;
  }

  // A place in the budget for a regular worker before its first entry: the download's first
  // one is waited for (by one worker; the others wait to see it taken), a further one only
  // taken when free at once. False when none was taken: the download halted, no entry is left
  // to start, or no place was free.
  bool take_place(std::stop_token halt) {
    std::unique_lock lock(mutex_);
    placed_.wait(lock, halt, [&] { return !claiming_first_; });
    if (halt.stop_requested() || left_ == 0) return false;
    if (places_ == 0) {
      claiming_first_ = true;
      lock.unlock();
      const bool taken = budget_.take(halt);
      lock.lock();
      claiming_first_ = false;
      if (taken) {
        ++places_;
        ++regular_;
      }
      placed_.notify_all();
      return taken;
    }
    if (!budget_.try_take()) return false;
    ++places_;
    ++regular_;
    return true;
  }

  // The entry holding the offset a reader waits for, marked started, when no one took it yet.
  // Until it is handed over, no worker starts another entry in order. For a worker of its own
  // (`regular` false), only with a place in the budget free at once, taken with it.
  std::optional<std::size_t> take_wanted(bool regular) {
    const std::optional<std::uint64_t> offset = wanted_();  // outside the mutex: the layer's
    if (!offset) return std::nullopt;
    const std::size_t j = static_cast<std::size_t>(*offset / crypto::chunk_plain_size);
    std::lock_guard lock(mutex_);
    if (j >= started_.size() || started_[j]) return std::nullopt;
    if (regular) {
      ++busy_;
    } else {
      if (places_ == 0 || !budget_.try_take()) return std::nullopt;
      ++places_;
    }
    started_[j] = true;
    --left_;
    ++rushed_;
    return j;
  }

  struct Taken {
    std::size_t entry = 0;
    bool rushed = false;  // a waited-for chunk
  };

  // The next entry for a regular worker: a waited-for one first, else the first not started
  // once no waited-for chunk is under way (it has the connection to itself meanwhile: a reader
  // waits for one chunk's time, not eight's).
  std::optional<Taken> take_next(std::stop_token halt) {
    for (;;) {
      if (wanted_) {
        if (auto j = take_wanted(true)) return Taken{*j, true};
      }
      std::unique_lock lock(mutex_);
      if (rushed_ > 0) {
        // Looking again at the readers' wait now and then.
        road_.wait_for(lock, halt, kWantedPoll, [&] { return rushed_ == 0; });
        if (halt.stop_requested()) return std::nullopt;
        if (rushed_ > 0) continue;
      }
      while (next_ < started_.size() && started_[next_]) ++next_;
      if (next_ >= started_.size()) return std::nullopt;
      started_[next_] = true;
      --left_;
      ++busy_;
      return Taken{next_++, false};
    }
  }

  // A waited-for chunk was handed over, or failed: the entries in order may go on.
  void rush_ended() {
    {
      std::lock_guard lock(mutex_);
      --rushed_;
    }
    road_.notify_all();
  }

  // Fetches, opens and hands over entries until none is left (only `first` for a worker of a
  // waited-for chunk, whose place was taken with it), until the download halts, or until its
  // place goes to another download.
  void work(bool only_first, std::size_t first = 0) {
    const std::stop_token halt = halt_.get_token();
    const bool placed = only_first || take_place(halt);
    bool holds_place = placed;  // counted in places_
    if (placed) {
      ChunkBuffer storage;
      std::optional<Taken> j =
          only_first ? std::optional<Taken>(Taken{first, true}) : take_next(halt);
      while (j && !halt.stop_requested()) {
        const std::size_t entry = j->entry;
        api::ByteProgress report;
        if (progress_) {
          source_.counters().reset(entry);
          report = [this, entry](std::uint64_t n) { received(entry, n); };
        }
        Result<ChunkBuffer> chunk = source_.fetch(entry, halt, std::move(storage), report);
        if (!chunk) {
          fail_entry(std::move(chunk).error());
          if (j->rushed) rush_ended();
          break;
        }
        if (!halt.stop_requested()) {
          const auto plain = chunk->plaintext();
          (*on_data_)(std::uint64_t{entry} * crypto::chunk_plain_size, plain);
          delivered_.fetch_add(plain.size(), std::memory_order_relaxed);
        }
        if (j->rushed) rush_ended();
        if (halt.stop_requested()) break;
        storage = std::move(*chunk);
        if (only_first) break;
        {
          std::lock_guard lock(mutex_);
          --busy_;
          // Another download waits for its first buffer: this worker's place goes to it, as
          // long as another regular worker keeps one (a waited-for chunk's worker ends with it).
          if (regular_ > 1 && budget_.waiting() > 0) {
            --places_;
            --regular_;
            holds_place = false;
          }
        }
        if (!holds_place) break;
        j = take_next(halt);
      }
    }  // the buffer goes before its place
    {
      std::lock_guard lock(mutex_);
      --running_;
      if (only_first) --urgent_;
      if (holds_place) {
        --places_;
        if (!only_first) --regular_;
      }
    }
    if (placed) budget_.give_back(1);
    caller_wake_.notify_one();
  }

  // The first failure ends the download; the fetches it halts fail after it, and do not count.
  void fail_entry(Error error) {
    {
      std::lock_guard lock(mutex_);
      if (halt_.stop_requested()) return;
      failure_ = std::move(error);
      halt_.request_stop();
    }
    road_.notify_all();
    placed_.notify_all();
  }

  void received(std::size_t j, std::uint64_t n) {
    const std::uint64_t sum = source_.counters().add(j, n);
    {
      std::lock_guard lock(mutex_);
      received_ = std::max(received_, sum);
    }
    caller_wake_.notify_one();
  }

 public:
  [[nodiscard]] std::uint64_t delivered() const {
    return delivered_.load(std::memory_order_relaxed);
  }

 private:
  ChunkSource& source_;
  ChunkBudget& budget_;
  const ProgressSink& progress_;
  const std::uint64_t total_;
  const WantedOffset& wanted_;
  const PlacedDataSink* on_data_ = nullptr;

  std::mutex mutex_;
  std::condition_variable_any caller_wake_;  // the caller waits on it: a worker ended, progress
  std::condition_variable_any road_;         // the workers wait on it: a waited-for chunk ended
  std::condition_variable_any placed_;       // the workers wait on it: the first place was taken
  std::stop_source halt_;
  std::vector<bool> started_;     // guarded by mutex_
  std::size_t left_ = 0;          // entries not started; mutex_
  std::size_t next_ = 0;          // the first entry maybe not started; mutex_
  std::size_t running_ = 0;       // workers not yet ended; mutex_
  std::size_t regular_ = 0;       // regular workers holding a place; mutex_
  std::size_t busy_ = 0;          // regular workers with a chunk in hand; mutex_
  std::size_t urgent_ = 0;        // workers of waited-for chunks under way; mutex_
  std::size_t rushed_ = 0;        // waited-for chunks taken and not yet ended; mutex_
  std::size_t places_ = 0;        // places held in the drive's chunk budget; mutex_
  bool claiming_first_ = false;   // a worker waits for the first place; mutex_
  std::optional<Error> failure_;  // mutex_
  std::uint64_t received_ = 0;    // mutex_
  std::uint64_t reported_ = 0;    // mutex_
  std::atomic<std::uint64_t> delivered_{0};
};

Error shape_fault(std::string detail) {
  return Error(std::move(detail)).context(std::string(kInconsistentIndex));
}

}  // namespace

Result<void> check_index_shape(const crypto::FileIndex& index, std::string_view file_id) {
  if (index.file_id != file_id) {
    return fail(
        shape_fault(fmt::format("index du fichier {} au lieu de {}", index.file_id, file_id)));
  }
  const std::size_t k = index.chunks.size();
  if (index.chunk_count != k) {
    return fail(
        shape_fault(fmt::format("{} morceaux annoncés pour {} entrées", index.chunk_count, k)));
  }
  constexpr std::uint64_t full = crypto::chunk_container_size(crypto::chunk_plain_size);
  std::uint64_t sum = 0;
  for (std::size_t j = 0; j < k; ++j) {
    const crypto::IndexChunk& entry = index.chunks[j];
    if (entry.i != j) {
      return fail(shape_fault(fmt::format("entrée {} à la place {}", entry.i, j)));
    }
    const bool last = j + 1 == k;
    if (entry.size > full || entry.size < crypto::kChunkOverhead || (!last && entry.size != full)) {
      return fail(shape_fault(fmt::format("morceau {} de {} octets", j, entry.size)));
    }
    sum += entry.size;  // at most 2^32 entries of at most 19,922,944 bytes: no overflow
  }
  if (sum != index.total_size) {
    return fail(shape_fault(fmt::format("taille totale {} au lieu de {}", index.total_size, sum)));
  }
  return {};
}

namespace {

// A file record opened as a download needs it: its chunk references, its key, its checked
// index and its metadata.
struct OpenedFile {
  ChunkRefs refs;
  crypto::SecretKey key;
  crypto::FileIndex index;
  crypto::FileMeta meta;
};

Result<OpenedFile> open_file_record(const Drive& drive, std::string_view file_id,
                                    std::stop_token stop) {
  json::Value record = VELTO_TRY(
      authed_request(drive, api::Method::Get, api::endpoints::file(file_id), nullptr, stop));
  ChunkRefs refs = read_chunk_refs(record);
  const std::string folder_id = json::text_member(record, "folder_id").value_or("");
  const std::string wrapped_fek = json::text_member(record, "wrapped_fek").value_or("");
  crypto::SecretKey key = VELTO_TRY(file_key(drive, file_id, folder_id, wrapped_fek, stop));

  const json::Value* index_value = json::member(record, "index");
  if (!index_value) {
    return fail(Error("membre manquant : « index »").context(std::string(kUnreadableIndex)));
  }
  auto read = crypto::deserialize_file_index(*index_value);
  if (!read) return fail(std::move(read).error().context(std::string(kUnreadableIndex)));
  crypto::FileIndex index = std::move(*read);

  Bytes author_pk = VELTO_TRY(crypto::b64_decode(index.author_pk));
  const bool own = json::text_member(record, "author_username") == drive.username();
  const auto& own_key = drive.signing_key().public_key;
  const bool accepted = crypto::verify_index_signature(index, author_pk) &&
                        (!own || std::ranges::equal(author_pk, own_key));
  if (!accepted) return fail(std::string(kInvalidIndexSignature));
  VELTO_TRY(check_index_shape(index, file_id));

  Bytes sealed_meta = VELTO_TRY(crypto::b64_decode(index.meta_enc));
  crypto::FileMeta meta = VELTO_TRY(crypto::decrypt_meta(key, file_id, sealed_meta));
  // The metadata is sealed under the file key, out of the service's reach: entries that do not
  // add up to its size belong to an index cut short or lengthened, and nothing of it goes out.
  if (!index.chunks.empty()) {
    const std::uint64_t plain = index.total_size - crypto::kChunkOverhead * index.chunks.size();
    if (plain != meta.size) {
      return fail(shape_fault(
          fmt::format("{} octets dans les morceaux pour un fichier de {}", plain, meta.size)));
    }
  }
  OpenedFile opened{.refs = std::move(refs),
                    .key = std::move(key),
                    .index = std::move(index),
                    .meta = std::move(meta)};
  return opened;
}

}  // namespace

Result<crypto::FileMeta> fetch_file_meta(const Drive& drive, std::string_view file_id,
                                         std::stop_token stop) {
  OpenedFile opened = VELTO_TRY(open_file_record(drive, file_id, stop));
  return std::move(opened.meta);
}

Result<crypto::FileMeta> download_file(const Drive& drive, std::string_view file_id,
                                       const DataSink& on_data, const ProgressSink& progress,
                                       std::stop_token stop) {
  OpenedFile opened = VELTO_TRY(open_file_record(drive, file_id, stop));
  const std::uint64_t size = opened.meta.size;
  std::uint64_t delivered = 0;
  ChunkSource source(drive, std::string(file_id), opened.key, std::move(opened.refs),
                     std::move(opened.index.chunks));
  Download download(source, progress, size);
  VELTO_TRY(download.run(
      [&](ByteView block) {
        delivered += block.size();
        on_data(block);
      },
      stop));
  if (progress) progress(size, size);
  if (delivered != size) return fail(std::string(kDecryptedSizeMismatch));
  return std::move(opened.meta);
}

Result<crypto::FileMeta> download_file_placed(const Drive& drive, std::string_view file_id,
                                              const PlacedDataSink& on_data,
                                              const ProgressSink& progress, std::stop_token stop,
                                              const WantedOffset& wanted) {
  OpenedFile opened = VELTO_TRY(open_file_record(drive, file_id, stop));
  const std::uint64_t size = opened.meta.size;
  ChunkSource source(drive, std::string(file_id), opened.key, std::move(opened.refs),
                     std::move(opened.index.chunks));
  PlacedDownload download(source, progress, size, wanted);
  VELTO_TRY(download.run(on_data, stop));
  if (progress) progress(size, size);
  if (download.delivered() != size) return fail(std::string(kDecryptedSizeMismatch));
  return std::move(opened.meta);
}

}  // namespace velto::drive
