// One request to the provider, from its creation to its end: a fetch of a file's content, or a
// delete, rename or dehydrate notification waiting for its acknowledgement.
//
// An operation ends once: the first answer, failure or time-out decides how, and the thread that
// decided finishes the end (a fetch puts the placeholder's state or times back, then runs its
// end hook, which takes it out of the mount's table). Only then are waiters woken: whoever sees
// an ended fetch sees everything its end did, and a new fetch of the same file can only start
// once the old one is done with it.
//
// A fetch answers programs' reads as their ranges are written: a read of a written range is
// read from the file while the fetch goes on, and a read kept waiting is answered once its
// range is written, or with the end.
//
// Lock order, outermost first: a content lock (ContentLocks), the mount's fetch table, an
// operation's data guard, its own mutex. An operation never calls out (to the mount, to the
// provider) while it holds its mutex; its end hook runs with no lock held.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "coverage.h"
#include "drive-core/base/bytes.h"
#include "drive-core/base/error.h"
#include "drive-core/base/unique_fd.h"
#include "pending_read.h"
#include "platform/cloudfiles/callbacks.h"

namespace velto::cloudfiles::detail {

// Identifies a backing entry for as long as it exists.
struct EntryKey {
  dev_t dev = 0;
  ino_t ino = 0;
  friend bool operator==(const EntryKey&, const EntryKey&) = default;
};
struct EntryKeyHash {
  std::size_t operator()(const EntryKey& k) const noexcept {
    return std::hash<std::uint64_t>()(static_cast<std::uint64_t>(k.ino) * 31 +
                                      static_cast<std::uint64_t>(k.dev));
  }
};
inline EntryKey key_of(const struct stat& st) { return {st.st_dev, st.st_ino}; }

// Readers of a file's content hold its lock shared while they check its state and read; every
// change of a file's content state (hydrated, freed, replaced) holds it exclusively. Locks are
// striped over the entry keys.
class ContentLocks {
 public:
  std::shared_mutex& of(const EntryKey& key) { return stripes_[EntryKeyHash()(key) % kStripes]; }

 private:
  static constexpr std::size_t kStripes = 64;
  std::array<std::shared_mutex, kStripes> stripes_;
};

enum class OperationKind { Fetch, Delete, Rename, Dehydrate };

// What a fetch writes into.
struct FetchTarget {
  EntryKey key;
  UniqueFd fd;  // read-write descriptor of the backing file
  std::uint64_t size = 0;
  struct timespec access_time {};  // the placeholder's times, put back after the writes
  struct timespec write_time {};
};

class Operation {
 public:
  using EndHook = std::function<void(Operation&, bool succeeded)>;

  // An acknowledgement request (Delete, Rename, Dehydrate).
  Operation(OperationKind kind, std::chrono::milliseconds timeout);
  // A fetch. `on_end` runs once when it ends, with no lock held, before waiters are woken.
  Operation(FetchTarget target, std::chrono::milliseconds timeout,
            std::shared_ptr<ContentLocks> locks, EndHook on_end);
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;
  ~Operation();

  [[nodiscard]] const EntryKey& key() const { return target_.key; }

  // The provider's answers (see Ticket).
  Result<void> transfer_data(std::uint64_t offset, ByteView data);
  Result<void> transfer_failure(Status status);
  Result<void> report_progress(std::uint64_t total, std::uint64_t completed);
  // The offset of the newest program read still waiting for data, if any.
  std::optional<std::uint64_t> awaited_offset() const;
  Result<void> acknowledge(Status status);

  // The callback that carried this request returned (a fetch may complete from then on).
  void callback_returned();
  // Ends the operation as failed with `reason` and the errno that the program's call gets;
  // nothing happens when it has already ended. Returns once the end is finished, also when
  // another thread is finishing it (which never needs a lock the caller may hold).
  void fail(std::string reason, int code = EIO);
  // The same, for an end decided from outside (the file changed, the mount stops): the end
  // says so (cancelled), and the failure is nothing to remember about the file.
  void cancel(std::string reason);
  // Once ended: whether cancel ended it, and why it failed. Read by the end hook.
  [[nodiscard]] bool cancelled() const;
  [[nodiscard]] std::string failure_reason() const;

  // Waits until the operation's end is finished; a wait that sees no progress for the time-out
  // fails the operation. A requested `stop` ends only this wait. Success, or the failure's
  // reason.
  Result<void> wait(std::stop_token stop = {});

  // Fetches only. Keeps `read` until its range (up to the end of the file) is written, then
  // answers it with success from the thread that wrote it; the caller then reads it with
  // read_written, or from the file once hydrated. A read still kept when the fetch ends is
  // answered with the fetch's outcome, from the thread that finished the end (like a waiter,
  // after the end hook). A read of a range written already, or of a fetch that has ended, is
  // answered at once, on the caller's thread.
  void add_pending_read(PendingRead read);
  // Fetches only. While the fetch goes on, reads [offset, offset + length) into `buffer` when
  // every byte of it that lies in the file is written: pread's result (-1 with errno set on
  // failure). None when some of it is not written yet or the fetch has ended: the caller looks
  // at the file's state again. The caller holds the file's content lock shared. An end frees
  // or completes the content only once no such read (and no write) is under way.
  std::optional<ssize_t> read_written(std::uint64_t offset, std::size_t length, char* buffer);
  // Whether read_written has given programs any of the file (whose pages the kernel may keep).
  [[nodiscard]] bool served_reads() const;
  // When the operation times out unless it shows progress first; the far future once it has
  // ended or is completing.
  [[nodiscard]] std::chrono::steady_clock::time_point deadline() const;
  // Times the operation out, as a waiting wait would, when it is stalled; for fetches nobody
  // waits in (their reads are pending).
  void expire_if_stalled();
  // After a failed wait: the errno for the program's call.
  [[nodiscard]] int failure_code() const;

 private:
  // Pending until an end is decided; Ending while the deciding thread finishes it.
  enum class State { Pending, Ending, Succeeded, Failed };
  // Decides the end; the caller then unlocks and calls finish_end.
  void begin_end_locked(bool succeeded, std::string reason, int code);
  void end_from_outside(std::string reason, int code, bool cancelled);
  // Does what the decided end needs, runs the end hook, then tells the waiters.
  void finish_end();
  void complete_fetch();
  // Every byte is there (and, for an empty file, the callback returned): the fetch completes.
  [[nodiscard]] bool fetch_ready_locked() const;
  // Whether every byte of [offset, offset + length) that lies in the file is written.
  [[nodiscard]] bool written_locked(std::uint64_t offset, std::uint64_t length) const;
  // Takes out the kept reads whose ranges are written.
  std::vector<PendingRead> take_written_reads_locked();
  // Pending, not completing, with no sign of progress for the time-out.
  [[nodiscard]] bool stalled_locked(std::chrono::steady_clock::time_point now) const;
  // "aucune réponse du fournisseur depuis 60 s"
  [[nodiscard]] std::string stall_text() const;
  [[nodiscard]] bool finished_locked() const {
    return state_ == State::Succeeded || state_ == State::Failed;
  }

  const OperationKind kind_;
  const std::chrono::milliseconds timeout_;
  FetchTarget target_;
  std::shared_ptr<ContentLocks> locks_;
  EndHook on_end_;

  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  State state_ = State::Pending;
  bool succeeded_ = false;  // the decided end, from Ending on
  bool cancelled_ = false;
  std::string failure_;
  int failure_code_ = EIO;
  std::chrono::steady_clock::time_point last_progress_;
  Coverage coverage_;
  bool callback_returned_ = false;
  bool completing_ = false;
  bool served_reads_ = false;
  std::vector<PendingRead> pending_reads_;
  // Shared by the transfers' writes and the reads of written ranges while they run; exclusive
  // to complete the fetch, and to free the content after a failed end.
  std::shared_mutex data_guard_;
};

// The French text of a refusal status.
std::string status_text(Status status);
// "60 s", or "250 ms" for a time-out that is not a whole number of seconds.
std::string duration_text(std::chrono::milliseconds duration);

}  // namespace velto::cloudfiles::detail
