// One signed-in account's sync root: its identity and registration with the cloud-files layer,
// the connection through which the layer calls the program back, and the `SyncProvider`, the
// shared context of a connected root that the engine, the placeholder code and the callbacks
// all work through.
//
// Threads and locks. The provider is shared by pointer between the running session, the engine's
// thread, hydrations and (weakly) the layer's connection; every method may be called from any
// thread. It has four locks of its own, never held together and never across a wait:
//   database    one mutex around the `StateDb`, its only owner. Every locked operation below
//               holds it for one `StateDb` call (two for `record_uploaded_file`, a whole
//               transaction for the two `apply_*`), then releases it. `with_db` holds it around
//               a caller's function, which must neither wait nor take another lock. A long
//               transaction therefore delays the callbacks that need the database. (The first
//               listing into an empty database keeps its transaction open across holds, one per
//               batch of rows, while the walk goes on: see list_remote_tree.)
//   ignore set  one mutex around the ids of the ignore set, held for one look-up or change.
//   notices     one mutex around the lines `log_once` has logged, held for one look-up; the
//               line is logged after it is released.
//   changed     one mutex around the folders changed unseen, held for one look-up or change.
// Nothing is expected to throw under either lock; an exception escaping one ends the program
// (velto::fatal), as every broken invariant does.
//
// Callbacks. The layer calls `PlaceholderFilter` on its own callback threads (never on the
// engine's thread), where a callback may block on drive requests for as long as they take;
// the provider's stop token ends them at once when the engine is stopped.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "drive-core/base/bytes.h"
#include "drive-core/base/error.h"
#include "drive-core/base/fatal.h"
#include "drive-core/drive/drive.h"
#include "drive-core/drive/remote_tree.h"
#include "drive-fs/engine_interface.h"
#include "drive-fs/sync_control.h"
#include "drive-fs/upload_snapshot.h"
#include "drive-sync/state_db.h"
#include "platform/cloudfiles/callbacks.h"
#include "platform/cloudfiles/connection.h"
#include "platform/cloudfiles/placeholder.h"

namespace velto::sync {

class SyncProvider;

namespace detail {
class WorkerPool;
}

// --- The provider's answers to the layer ---
//
// One function per callback, called by `PlaceholderFilter` with the provider it holds; each
// returns its answer, which the filter hands to the request's ticket. The fetch-data answer is
// here (src/hydration.cpp); the delete, rename, dehydrate and state-change answers are in
// provider_callbacks.h.

// Where one fetch's data goes: the request's ticket when the layer asks, a recorder in tests.
class FetchTransfer {
 public:
  virtual ~FetchTransfer() = default;
  // As cloudfiles::Ticket::transfer_data: `offset` a multiple of cloudfiles::kTransferBlock,
  // and the length too unless the data ends at the end of the file.
  [[nodiscard]] virtual Result<void> transfer_data(std::uint64_t offset, ByteView data) = 0;
  // One pass of `head` (shorter than a block) followed by `rest`, as if they were one buffer:
  // the data is passed where it lies, only one block is put together. The same rules hold for
  // the whole. A failure may leave a first part passed.
  [[nodiscard]] virtual Result<void> transfer_joined(std::uint64_t offset, ByteView head,
                                                     ByteView rest);
  // Resets the layer's no-progress time-out.
  [[nodiscard]] virtual Result<void> report_progress(std::uint64_t total,
                                                     std::uint64_t completed) = 0;
  // As cloudfiles::Ticket::awaited_offset: where the newest program read waits, if any. Any
  // thread.
  [[nodiscard]] virtual std::optional<std::uint64_t> awaited_offset() { return std::nullopt; }
};

// Transfers the file's content through `transfer`, then answers `Success`; any other answer
// refuses the fetch (the program's read fails, the file stays dehydrated).
cloudfiles::Status fetch_data_callback(SyncProvider& provider,
                                       const cloudfiles::FetchDataRequest& request,
                                       FetchTransfer& transfer);
// The layer's callback handler of a connected root. Owned by its provider and held weakly by
// the provider and the layer: a request that arrives when the provider is gone is refused. An
// acknowledgement the layer does not take is followed by a refusal (`InvalidRequest`).
class PlaceholderFilter : public cloudfiles::SyncCallbacks {
 public:
  explicit PlaceholderFilter(std::weak_ptr<SyncProvider> provider);

  void fetch_data(const cloudfiles::FetchDataRequest& request,
                  const cloudfiles::Ticket& ticket) override;
  void notify_delete(const cloudfiles::DeleteRequest& request,
                     const cloudfiles::Ticket& ticket) override;
  void notify_rename(const cloudfiles::RenameRequest& request,
                     const cloudfiles::Ticket& ticket) override;
  void notify_dehydrate(const cloudfiles::CallbackRequest& request,
                        const cloudfiles::Ticket& ticket) override;
  void state_changed(const std::vector<std::filesystem::path>& paths) override;

 private:
  std::weak_ptr<SyncProvider> provider_;
};

// A rename or removal a program made in the root, as the layer asked for it: relative paths.
struct LocalStep {
  std::string from;
  std::optional<std::string> to;  // none: removed
  friend bool operator==(const LocalStep&, const LocalStep&) = default;
};

// --- The provider ---

// Threads of one provider that run engine-started hydrations.
inline constexpr std::size_t kHydrationThreads = 4;

// How long the delete and rename answers wait for the service: below the layer's 60 s
// time-out, so that the provider answers before the program's request fails.
inline constexpr std::chrono::milliseconds kCallbackDeadline = std::chrono::seconds(45);

// What the session start hands the provider.
struct ProviderParts {
  std::filesystem::path root;  // as `register_sync_root` prepared it
  std::shared_ptr<drive::Drive> drive;
  state::StateDb db;
  Sender inbox;  // the engine's inbox
  LogSink log_sink;
  StatusSink status_sink;
  std::shared_ptr<SyncControl> control;
  std::chrono::milliseconds callback_deadline = kCallbackDeadline;
  UploadSettings uploads{};
  // The most folders and files a full listing may hold (drive::list_tree).
  std::size_t max_tree_entries = drive::kDefaultMaxTreeEntries;
  // Bytes of a listing's sealed records held in memory before they all go to the database.
  std::size_t listing_memory = drive::kListingMemoryBudget;
};

class SyncProvider : public std::enable_shared_from_this<SyncProvider> {
  struct Passkey {};

 public:
  SyncProvider(Passkey, ProviderParts parts);
  SyncProvider(const SyncProvider&) = delete;
  SyncProvider& operator=(const SyncProvider&) = delete;
  ~SyncProvider();

  [[nodiscard]] const std::filesystem::path& root() const { return root_; }
  [[nodiscard]] const drive::Drive& drive() const { return *drive_; }
  [[nodiscard]] const std::shared_ptr<drive::Drive>& drive_handle() const { return drive_; }
  [[nodiscard]] SyncControl& control() const { return *control_; }
  [[nodiscard]] const std::shared_ptr<SyncControl>& control_handle() const { return control_; }
  [[nodiscard]] const Sender& inbox() const { return inbox_; }
  [[nodiscard]] std::chrono::milliseconds callback_deadline() const { return callback_deadline_; }
  [[nodiscard]] const UploadSettings& upload_settings() const { return uploads_; }
  [[nodiscard]] std::size_t max_tree_entries() const { return max_tree_entries_; }
  [[nodiscard]] std::size_t listing_memory() const { return listing_memory_; }
  // The callback handler to connect the root with.
  [[nodiscard]] std::weak_ptr<PlaceholderFilter> filter() const { return filter_; }

  // Requested by `stop_engine`: every wait and request of the engine, the callbacks and the
  // hydrations that watches it ends at once. Never cleared.
  [[nodiscard]] std::stop_token stop_token() const { return stop_.get_token(); }
  void request_stop() { stop_.request_stop(); }

  // --- Locked database operations (lock: database, for each call) ---
  // Each returns what the `StateDb` operation returns, errors unchanged.

  [[nodiscard]] Result<std::optional<state::ItemRecord>> get_item(std::string_view id);
  [[nodiscard]] Result<std::optional<state::ItemRecord>> resolve_path(
      std::string_view relative_path);
  [[nodiscard]] Result<std::optional<state::ItemRecord>> get_root_item();
  // The row's own rule; none when there is no row or the row has none.
  [[nodiscard]] Result<std::optional<state::Rule>> item_own_rule(std::string_view id);
  [[nodiscard]] Result<std::optional<std::uint64_t>> get_cursor();
  [[nodiscard]] Result<std::vector<state::ItemRecord>> list_children(std::string_view folder_id);
  [[nodiscard]] Result<std::vector<state::LocalChange>> apply_full_listing(
      const state::RemoteListing& listing);
  [[nodiscard]] Result<std::vector<state::LocalChange>> apply_changes(
      const std::vector<state::MirrorChange>& changes, std::uint64_t cursor);
  [[nodiscard]] Result<std::vector<state::PendingDelete>> list_pending_deletes();
  [[nodiscard]] Result<void> remove_pending(std::string_view id);
  [[nodiscard]] Result<state::Rule> effective_rule(std::string_view id);
  // Writes the row of a folder just created remotely: size 0, the current time, no local copy,
  // no own rule.
  [[nodiscard]] Result<void> record_created_folder(std::optional<std::string_view> parent_id,
                                                   std::string_view folder_id,
                                                   std::string_view name);
  // Records the local copy as the file's size and last-write time (0 before 1970).
  [[nodiscard]] Result<void> set_synced_from_metadata(std::string_view id,
                                                      const cloudfiles::EntryAttributes& metadata);
  [[nodiscard]] Result<void> set_item_rule(std::string_view id, std::optional<state::Rule> rule);
  [[nodiscard]] Result<void> store_default_rule(state::Rule rule);
  // In one hold of the lock, without a transaction: moves the row of `replaced_id` (when given)
  // to `file_id`, then writes the file's row: the parent, the name, the local size, the current
  // time, the local copy (size, `local_mtime`); a stored own rule stays. When rows exist under
  // both ids the move fails with SQLite's uniqueness error and nothing is written.
  [[nodiscard]] Result<void> record_uploaded_file(std::optional<std::string_view> replaced_id,
                                                  std::string_view file_id,
                                                  std::string_view parent_id, std::string_view name,
                                                  const cloudfiles::EntryAttributes& metadata,
                                                  std::uint64_t local_mtime);
  // Forgets the local copy (an id without a row: nothing changes).
  [[nodiscard]] Result<void> clear_synced(std::string_view id);

  // Runs `work` on the database under the lock, for operations that need several statements in
  // one hold (the delete and rename callbacks, the folder list). `work` must not wait, take
  // another lock or call back into the provider's locked operations.
  template <class Work>
  decltype(auto) with_db(Work&& work) {
    std::lock_guard lock(db_mutex_);
    try {
      return std::forward<Work>(work)(db_);
    } catch (...) {
      fatal("exception sous le verrou de la base d'état");
    }
  }

  // --- A program's renames and removals while a remote batch is made here (lock: database) ---
  //
  // `apply_full_listing` and `apply_changes` give the steps of a batch at the places the database
  // held when the batch was taken; the engine then makes them one by one. Meanwhile a program may
  // rename, move or remove an entry of the root, and the rename and delete answers record that
  // in the database at once: from the batch's commit until `end_local_steps`, each such step is
  // also kept here, in the order it was recorded, so that the batch's steps still to make follow
  // the entries they name instead of making them again at a place no longer there.

  // Like `with_db`; when `work` succeeds while a batch is being made, `step` is kept as well, in
  // the same hold of the lock (so a step is kept exactly when the batch was taken before it).
  template <class Work>
  decltype(auto) with_db_step(LocalStep step, Work&& work) {
    std::lock_guard lock(db_mutex_);
    try {
      auto result = std::forward<Work>(work)(db_);
      if (result && local_steps_) local_steps_->push_back(std::move(step));
      return result;
    } catch (...) {
      fatal("exception sous le verrou de la base d'état");
    }
  }
  // The steps kept since the last batch was taken; none once it was made.
  [[nodiscard]] std::vector<LocalStep> local_steps();
  // The last batch was made: nothing is kept until the next one.
  void end_local_steps();

  // --- The start (the engine's thread only) ---
  // True from the start until its walk and its recreation of missing placeholders are done,
  // which may be after a later poll when the start failed. Meanwhile the root may still hold
  // what was moved here while the client was down, which the walk has yet to follow.
  [[nodiscard]] bool start_unsettled() const { return start_unsettled_; }
  void set_start_unsettled(bool unsettled) { start_unsettled_ = unsettled; }

  // --- Hydration threads ---

  // Runs `job` on one of the provider's own hydration threads (kHydrationThreads at most,
  // started as jobs come), in the order posted, from a queue without bound: posting never
  // blocks, even while every thread waits at a closed pause gate. Jobs still queued when the
  // provider goes away are dropped. Any thread.
  void post_hydration(std::move_only_function<void()> job);

  // --- The ignore set (lock: ignore set) ---
  // Ids of items the engine is about to remove or move locally itself: their deletion and
  // rename callbacks let the change go ahead without telling the service.

  void ignore_items(const std::vector<std::string>& ids);
  void stop_ignoring(const std::vector<std::string>& ids);
  [[nodiscard]] bool is_ignored(std::string_view id) const;

  // --- Folders changed unseen (lock: changed) ---
  // Folders in which the service answered a deletion made here with "not found": another device
  // removed or replaced the item meanwhile (a new version has an id of its own), so the folder
  // may hold what the change feed has not brought here yet. Their own deletion waits for the
  // next poll (see `finish_remote_delete`).

  void note_changed_unseen(std::string folder_id);
  // True when `folder_id` was noted; it is forgotten then.
  [[nodiscard]] bool take_changed_unseen(std::string_view folder_id);

  // --- Notices (lock: notices) ---

  // Logs `line` the first time this provider is given it; later calls with the same text do
  // nothing (a link or a name the engine never syncs is reported once per run, not at every
  // walk). Any thread.
  void log_once(const std::string& line);

 private:
  friend std::shared_ptr<SyncProvider> new_sync_provider(ProviderParts parts);
  friend void log_line(const SyncProvider& provider, const std::string& text);
  friend void report_status(const SyncProvider& provider, SyncStatus status);

  std::filesystem::path root_;
  std::shared_ptr<drive::Drive> drive_;
  Sender inbox_;
  LogSink log_sink_;
  StatusSink status_sink_;
  std::shared_ptr<SyncControl> control_;
  std::chrono::milliseconds callback_deadline_;
  UploadSettings uploads_;
  std::size_t max_tree_entries_;
  std::size_t listing_memory_;
  std::stop_source stop_;
  std::shared_ptr<PlaceholderFilter> filter_;  // made by new_sync_provider
  std::unique_ptr<detail::WorkerPool> hydrations_;

  std::mutex db_mutex_;
  state::StateDb db_;  // guarded by db_mutex_
  // Set from a batch's commit until it was made; guarded by db_mutex_.
  std::optional<std::vector<LocalStep>> local_steps_;
  bool start_unsettled_ = false;  // the engine's thread's

  mutable std::mutex ignore_mutex_;
  std::set<std::string, std::less<>> ignore_set_;  // guarded by ignore_mutex_

  std::mutex notices_mutex_;
  std::set<std::string, std::less<>> notices_;  // guarded by notices_mutex_

  std::mutex changed_mutex_;
  std::set<std::string, std::less<>> changed_unseen_;  // guarded by changed_mutex_
};

// A provider over `parts`, with its callback handler and an empty ignore set. Copies of files
// left in the folder of upload copies by a process that ended during an upload are removed
// (`remove_stale_snapshots`).
std::shared_ptr<SyncProvider> new_sync_provider(ProviderParts parts);

// One line for the activity log, through the log sink, on the caller's thread.
void log_line(const SyncProvider& provider, const std::string& text);
// A status, through the status sink, on the caller's thread.
void report_status(const SyncProvider& provider, SyncStatus status);

// The stored default rule (`Local` when "local" is stored, else `Cloud`). Lock: database.
[[nodiscard]] Result<state::Rule> get_default_rule(SyncProvider& provider);
// True when the database has a row for `id`; the read's failure otherwise (never taken for
// "untracked": a removal would then pass without reaching the service). Lock: database.
[[nodiscard]] Result<bool> is_tracked(SyncProvider& provider, std::string_view id);
// `id` followed by every descendant the database knows, breadth first, children in name order.
// The lock is taken once per listed item, not for the whole walk. An id is listed once, so a
// loop of parent links ends the walk. A failing read fails the whole walk.
[[nodiscard]] Result<std::vector<std::string>> collect_subtree(SyncProvider& provider,
                                                               std::string_view id);

// --- Sync-root registration and connection ---

// "Velto-Drive!{the user's security id}!{the drive's user id}": one identity per account and
// per local user, so another account's or another user's registration is never taken over.
std::string sync_root_id(const drive::Drive& drive);

// The error of a sync root that could not be created: "Création de {root}" (the path as the
// caller gave it), caused by `cause`.
[[nodiscard]] Error creation_error_context(const std::filesystem::path& root, Error cause);

// Refuses a `root` that would cover the user's own files (cloudfiles::check_sync_root_place),
// then creates `root` with its missing ancestors (`creation_error_context` of the system's error),
// takes its canonical form (the system's error alone when that fails) and registers it under
// `sync_root_id`: a registration of exactly that path stays as it is, untouched; one of another
// path (letter case included) is removed and made anew, and so is one whose record cannot be
// read. A new registration names the program's executable as its icon, the project's version
// and `recycle_bin_uri` (the web front end's base address with a trailing "/"). Returns the
// canonical root, used from then on for the provider, the connection and the watcher: its bytes
// as they are (the layer refuses a path that is not UTF-8).
[[nodiscard]] Result<std::filesystem::path> register_sync_root(const drive::Drive& drive,
                                                               const std::filesystem::path& root,
                                                               std::string_view recycle_bin_uri);

// Connects the registered `root` with the provider's filter, the program's own reads never
// fetching (it hydrates through `hydrate_placeholder`), and what the layer keeps beside a
// cloud-only file at connect named as a conflict copy. Releasing the connection disconnects.
[[nodiscard]] Result<std::unique_ptr<cloudfiles::SyncConnection>> connect_sync_root(
    const std::filesystem::path& root, const SyncProvider& provider,
    cloudfiles::ConnectOptions options = {});

// Removes the account's registration (nothing to do when there is none).
[[nodiscard]] Result<void> unregister_sync_root(const drive::Drive& drive);

}  // namespace velto::sync
