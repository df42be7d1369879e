// What the layer asks of the provider while a sync root is connected, and how the provider
// answers.
//
// The layer calls the provider's `SyncCallbacks` on threads of its own (never on the thread of
// a program's request, never on the caller of a layer function), one thread per running call,
// so a callback may block for as long as its drive operation needs. Each request carries a
// `Ticket`; the provider answers through it, from the callback's thread or any other, during
// the callback or after it has returned. The program's request waits for the answer; when none
// comes for the connection's no-progress time-out (60 s by default), the request fails and the
// ticket is refused from then on. Answers never enter the file system, so a provider may answer
// while the layer is busy with other requests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "drive-core/base/bytes.h"
#include "drive-core/base/error.h"

namespace velto::cloudfiles {

namespace detail {
class Operation;
}

// An answer. `Success` acknowledges; the others refuse.
enum class Status {
  Success,
  InvalidRequest,      // the request makes no sense to the provider
  NetworkUnavailable,  // the provider could not reach its data
  RequestAborted,      // the provider gave up (for instance the program went away)
};

// Block size of data transfers: every transfer starts at a multiple of it, and its length is a
// multiple of it unless the transfer ends at the end of the file.
inline constexpr std::uint64_t kTransferBlock = 4096;

// What every callback learns about the entry concerned.
struct CallbackRequest {
  Bytes identity;               // the placeholder's identity bytes, as last set by the layer API
  std::filesystem::path path;   // full path below the sync root, as programs see it
  std::uint64_t file_size = 0;  // logical size; 0 for a folder
  pid_t process_id = 0;         // the process whose request caused the callback
};

// A program, or `hydrate_placeholder`, needs the content of a dehydrated file. The layer
// needs the whole file, whatever range was read; the range only says what the program read.
struct FetchDataRequest : CallbackRequest {
  std::uint64_t required_offset = 0;
  std::uint64_t required_length = 0;
  // The placeholder's last-write time, which the layer puts back on the file when the fetch
  // completes: with `file_size`, what the hydrated file holds before any program writes to it
  // (programs waiting to write are let go as soon as the last byte is there).
  std::chrono::system_clock::time_point last_write{};
};

// A placeholder is about to be removed (unlink, rmdir, or replaced by a rename onto its name;
// then asked only once the provider accepted the rename, and a refusal fails the rename).
struct DeleteRequest : CallbackRequest {
  bool is_directory = false;
};

// A placeholder is about to be renamed or moved within the sync root. (A move to another file
// system is a copy followed by a removal: it arrives as a `DeleteRequest`.)
struct RenameRequest : CallbackRequest {
  std::filesystem::path target;  // full path of the new place
  bool is_directory = false;
};

// The answer handle of one request. Copyable; every copy answers the same request.
class Ticket {
 public:
  explicit Ticket(std::shared_ptr<detail::Operation> operation);

  // Fetch requests only. Writes `data` at `offset` of the file. `offset` must be a multiple of
  // kTransferBlock, and so must the length unless the data ends exactly at the end of the file;
  // data past the end is refused. Programs' reads of the ranges transferred are answered from
  // then on. The file is hydrated as soon as every byte has been transferred, while the
  // callback may still run (an empty file: once the callback returned); answers after that are
  // refused. Refused when the request has ended.
  [[nodiscard]] Result<void> transfer_data(std::uint64_t offset, ByteView data) const;

  // Fetch requests only. Refuses the fetch with `status` (not Success): programs' reads still
  // waiting fail with EIO (reads already answered stay answered), the file stays dehydrated and
  // the blocks already written are freed (as they are when the fetch times out or the
  // connection ends).
  [[nodiscard]] Result<void> transfer_failure(Status status) const;

  // Fetch requests only. Tells how far the provider is; resets the no-progress time-out.
  [[nodiscard]] Result<void> report_progress(std::uint64_t total, std::uint64_t completed) const;

  // Delete, rename and dehydrate requests only. Success lets the operation go ahead; any other
  // status refuses it and the program's call fails (EACCES), leaving the entry untouched.
  [[nodiscard]] Result<void> acknowledge(Status status) const;

 private:
  std::shared_ptr<detail::Operation> operation_;
};

// The provider's side of a connection. Implementations must be safe to call from several
// threads at once.
class SyncCallbacks {
 public:
  virtual ~SyncCallbacks() = default;

  // Answer with transfer_data (as often as needed) or transfer_failure.
  virtual void fetch_data(const FetchDataRequest& request, const Ticket& ticket) = 0;
  // Answer with acknowledge. Called for the program's own removals and renames too.
  virtual void notify_delete(const DeleteRequest& request, const Ticket& ticket) = 0;
  virtual void notify_rename(const RenameRequest& request, const Ticket& ticket) = 0;
  // A user asked to free a hydrated, in-sync file (by writing "unpinned" to user.cloudfiles.pin).
  // Answer with acknowledge; the content is freed after a successful one.
  virtual void notify_dehydrate(const CallbackRequest& request, const Ticket& ticket) = 0;
  // A user changed the pin state of these entries (full paths, in the order written). Called
  // on the connection's state-watcher thread; must return promptly.
  virtual void state_changed(const std::vector<std::filesystem::path>& paths) = 0;
};

}  // namespace velto::cloudfiles
