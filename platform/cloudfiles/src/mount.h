// One connected sync root: the FUSE session mounted over the synchronised folder, serving the
// folder's own entries through a descriptor of it opened before mounting, and everything that
// talks to the provider on its behalf.
//
// Threads: the session's request threads (started on demand, so that requests blocked on the
// provider never hold up others; reads that wait for a fetch hold none), the callback pool, the
// answer pool (answers the reads fetches kept), the state watcher (pin changes made by users,
// reported in batches), the invalidator (drops kernel page caches of content the layer replaced
// or freed; it may have to wait for readers, so it runs apart) and the watchdog (times out
// fetches that make no progress, which nobody waits in when only programs' reads wait for
// them).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "callback_pool.h"
#include "drive-core/base/error.h"
#include "entry_state.h"
#include "guard.h"
#include "mount_point.h"
#include "node_table.h"
#include "open_handles.h"
#include "operation.h"
#include "pending_read.h"
#include "platform/cloudfiles/callbacks.h"
#include "platform/cloudfiles/connection.h"
#include "store_place.h"

struct fuse_session;

namespace velto::cloudfiles::detail {

struct MountPaths {
  std::filesystem::path root;          // the synchronised folder (mount point), lexically normal
  std::filesystem::path identities;    // side files of large identities
  std::filesystem::path legacy_store;  // where an older layout kept the folder's entries
  std::filesystem::path cloud_only;    // an earlier version's record of cloud-only files
  std::filesystem::path stand_in;      // the regular file cloud-only files' links lead through
  std::filesystem::path lock;          // the folder lock's file (folder_lock.h)
};

class RequestLoop;

// Whether a program's access asks for the content (implicit) or a user did (explicit).
enum class Hydration { Implicit, Explicit };

// Why a file's content is needed: who asks (the thread id of the request), how, the range the
// request reads, which the fetch request names first, and when the program opened the file it
// reads through (none for requests without an open file).
struct ContentNeed {
  pid_t requester = 0;
  Hydration hydration = Hydration::Implicit;
  std::uint64_t read_offset = 0;
  std::uint64_t read_length = 0;
  std::optional<std::chrono::steady_clock::time_point> opened;
};

// How long a failed fetch is remembered for the files opened before it: the kernel tries a
// failed read-ahead again as a plain read, which then fails at once instead of asking the
// provider a second time. A later open, or a change of the file, asks again.
inline constexpr auto kRememberedFailure = std::chrono::seconds(3);

class Mount : public std::enable_shared_from_this<Mount> {
 public:
  // Clears a stale mount at the root, takes up what changed in the folder while nothing was
  // mounted (see folder_scan.h), mounts over it and starts serving. Errors are the causes only;
  // the caller adds "Connexion de {}".
  static Result<std::shared_ptr<Mount>> start(MountPaths paths, bool allow_pinning,
                                              std::weak_ptr<SyncCallbacks> callbacks,
                                              const ConnectOptions& options);
  Mount(const Mount&) = delete;
  Mount& operator=(const Mount&) = delete;
  ~Mount();

  // Connection bookkeeping: a newer connection takes over with a new generation; only the
  // current generation's release stops the mount.
  std::uint64_t take_over(std::weak_ptr<SyncCallbacks> callbacks, const ConnectOptions& options);
  void release(std::uint64_t generation);
  // Stops serving and unmounts; waiting requests fail. Idempotent.
  void stop();
  // True while the folder shows this mount; false once it was unmounted from outside (or its
  // connection broke), when a new connection must mount the folder again.
  [[nodiscard]] bool attached() const;
  // Leaves the folder to a new mount: no longer found by root or path, new fetches refused.
  // What is still open through it is served until its connection is released.
  void abandon();

  [[nodiscard]] const MountPaths& paths() const { return paths_; }
  [[nodiscard]] bool allow_pinning() const { return allow_pinning_; }
  [[nodiscard]] ConnectOptions options() const;
  [[nodiscard]] bool closing() const;

  // A descriptor of the folder itself under the mount (O_PATH), from which every entry is
  // reached.
  [[nodiscard]] int store_fd() const { return store_fd_.get(); }
  // Where `rel` lies in the store ("" for the store itself); 0 or an errno.
  int place(std::string_view rel, StorePlace* place) const {
    return StorePlace::resolve(store_fd_.get(), rel, place);
  }
  // The path programs see for `rel`.
  [[nodiscard]] std::filesystem::path visible_path(std::string_view rel) const;

  NodeTable& nodes() { return *nodes_; }
  // What programs hold open; what the kernel did not release is freed when the mount stops.
  HandleTable<OpenFile>& open_files() { return open_files_; }
  HandleTable<OpenFolder>& open_folders() { return open_folders_; }
  ContentLocks& content_locks() { return *locks_; }
  const IdentityStore& identities() const { return identities_; }

  // Makes sure the whole content of the regular file open as `fd` (any access mode) is here,
  // fetching it when it is dehydrated; `rel` names it in the request. An implicit hydration
  // asked by this process's own threads is refused when self-implicit hydration is blocked.
  // Takes no lock of the caller's; blocks for the fetch. Errors are the reason only.
  Result<void> ensure_content(int fd, const std::string& rel, const ContentNeed& need,
                              std::stop_token stop = {});
  // The same without waiting: the running fetch of the file, or a new one; null when the
  // content is here (or `fd` is no regular file). The caller queues its read on it.
  Result<std::shared_ptr<Operation>> fetch_for_read(int fd, const std::string& rel,
                                                    const ContentNeed& need);
  // Queues `read` on `fetch` (Operation::add_pending_read); its answer runs on the answer pool.
  // The mount does not end before the answer has run: a read kept by a fetch is always
  // answered while the session lives.
  void answer_after(const std::shared_ptr<Operation>& fetch, PendingRead read);
  // The fetch writing into the file `key`, if one runs; for reads of what it has written.
  std::shared_ptr<Operation> running_fetch(const EntryKey& key);
  // Ends the running fetch of `key`, if any, and forgets a failure remembered for it: its
  // content is being freed or replaced.
  void cancel_fetch(const EntryKey& key, const std::string& reason);
  // Frees the blocks that the dehydrated file `key`, open as `fd` (any access mode), still
  // holds (left by an interrupted fetch), unless a fetch is writing into it. The caller holds
  // the file's content lock exclusively. 0 or an errno.
  int free_unfetched_blocks(int fd, const EntryKey& key);

  // Programs' handles of a regular file open for writing (a shared writable map keeps its
  // handle until it is unmapped). Counted under the file's content lock held shared, so that a
  // change made under it exclusively sees every writer that could still change the file.
  void add_writer(const EntryKey& key);
  void remove_writer(const EntryKey& key);
  [[nodiscard]] bool has_writers(const EntryKey& key) const;
  // A program's close returns before the kernel's release of its handle reaches the layer:
  // waits up to `patience` for the file's writers to be gone. True when none is left. The
  // caller holds the file's content lock exclusively, so that no writer comes meanwhile.
  [[nodiscard]] bool writers_gone_within(const EntryKey& key, std::chrono::milliseconds patience);

  // Asks the provider and waits for its answer: 0 when it acknowledged, else the errno for the
  // program's call.
  int request_delete(DeleteRequest request);
  int request_rename(RenameRequest request);
  int request_dehydrate(CallbackRequest request);
  // The request fields every callback gets, for the entry `rel` opened as `entry`.
  CallbackRequest describe(const EntryRef& entry, const struct stat& st, std::string_view rel,
                           pid_t requester) const;

  // A user wrote a pin state; the state watcher reports it to the provider.
  void report_pin_change(std::filesystem::path path);

  // Drops what the kernel caches of an entry after the layer changed it in the store.
  void invalidate_attributes(const EntryKey& key);
  void invalidate_content(const EntryKey& key);  // asynchronous
  void invalidate_name(const EntryKey& parent, const std::string& name);
  // The entry `child` named `name` in `parent` was removed from the store by the layer: the
  // kernel forgets the name, and programs watching the folder hear of the removal.
  void notify_removed(const EntryKey& parent, const EntryKey& child, const std::string& name);
  // A folder's attributes and cached listing, after the layer added an entry to it.
  void invalidate_listing(const EntryKey& folder);

 private:
  Mount(MountPaths paths, bool allow_pinning, std::weak_ptr<SyncCallbacks> callbacks,
        const ConnectOptions& options);
  Result<void> mount_and_serve();
  // The provider's callbacks, while someone holds them.
  std::shared_ptr<SyncCallbacks> handler() const;
  // Drops the kernel's cache of the node of `key` (see fuse_lowlevel_notify_inval_inode).
  void notify_inode(const EntryKey& key, off_t offset, off_t length);
  template <class Request>
  int request_acknowledgement(OperationKind kind, Request request,
                              void (SyncCallbacks::*method)(const Request&, const Ticket&));
  template <class Request>
  void dispatch(const std::shared_ptr<Operation>& operation, Request request,
                void (SyncCallbacks::*method)(const Request&, const Ticket&));
  // The running fetch of the file opened as `fd`, or a new one; null when its content is here.
  Result<std::shared_ptr<Operation>> join_or_start_fetch(const std::string& rel, int fd,
                                                         const struct stat& st,
                                                         const ContentNeed& need);
  void fetch_ended(Operation& operation, bool succeeded);
  void run_state_watcher(std::stop_token stop);
  void run_invalidator(std::stop_token stop);
  void run_watchdog(std::stop_token stop);

  const MountPaths paths_;
  UniqueFd store_fd_;
  const bool allow_pinning_;
  const IdentityStore identities_;
  std::shared_ptr<ContentLocks> locks_ = std::make_shared<ContentLocks>();
  std::unique_ptr<NodeTable> nodes_;
  HandleTable<OpenFile> open_files_;
  HandleTable<OpenFolder> open_folders_;
  std::unique_ptr<CallbackPool> pool_ = std::make_unique<CallbackPool>();
  // Answers reads kept by fetches, off the thread that wrote their range (the provider's).
  std::unique_ptr<CallbackPool> answers_ = std::make_unique<CallbackPool>();

  mutable std::mutex handler_mutex_;
  std::weak_ptr<SyncCallbacks> callbacks_;
  ConnectOptions options_;
  std::uint64_t generation_ = 1;
  std::atomic<bool> closing_ = false;
  dev_t device_ = 0;                     // the mount's device, as the folder shows it while mounted
  bool stopped_ = false;                 // guarded by stop_mutex_
  std::atomic<bool> abandoned_ = false;  // a newer mount serves the folder

  std::mutex operations_mutex_;  // the fetch table, the waiting acknowledgements, the watchdog
  std::unordered_map<EntryKey, std::shared_ptr<Operation>, EntryKeyHash> fetches_;
  std::unordered_set<std::shared_ptr<Operation>> waiting_;
  std::condition_variable_any watchdog_wake_;
  bool watchdog_kicked_ = false;  // a fetch was added: its deadline may come first
  struct RememberedFailure {
    std::chrono::steady_clock::time_point when;
    std::string reason;
  };
  std::unordered_map<EntryKey, RememberedFailure, EntryKeyHash> failures_;

  mutable std::mutex writers_mutex_;  // the counts below
  std::condition_variable writer_gone_;
  std::unordered_map<EntryKey, std::size_t, EntryKeyHash> writers_;

  std::mutex reads_mutex_;  // the count below
  std::condition_variable reads_answered_;
  std::size_t reads_waiting_ = 0;  // reads queued on fetches and not answered yet

  std::mutex watcher_mutex_;  // the two queues below
  std::condition_variable_any pins_wake_;
  std::condition_variable_any stale_wake_;
  std::vector<std::filesystem::path> pin_changes_;
  std::deque<EntryKey> stale_contents_;

  std::shared_mutex session_guard_;  // shared by notifications, exclusive to end the session
  fuse_session* session_ = nullptr;
  HelperMount helper_;  // unmounts once the session is destroyed
  Guard guard_;         // makes the links should this process die while mounted
  std::unique_ptr<RequestLoop> loop_;
  std::jthread state_watcher_;
  std::jthread invalidator_;
  std::jthread watchdog_;
  std::mutex stop_mutex_;
};

// The mounts this process has connected, by root.
void register_mount(const std::shared_ptr<Mount>& mount);
void unregister_mount(const Mount* mount);
std::shared_ptr<Mount> mount_at(const std::filesystem::path& root);
// The connected mount that `path` lies in, and the path relative to its store ("" for the
// root); none when `path` is below no connected root. `path` must be absolute and lexically
// normal.
std::shared_ptr<Mount> mount_for(const std::filesystem::path& path, std::string* relative);

// True when `tid` is a thread of this process.
bool is_own_thread(pid_t tid);

}  // namespace velto::cloudfiles::detail
