#include "mount.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fuse_lowlevel.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include "cloud_only_records.h"
#include "folder_lock.h"
#include "folder_scan.h"
#include "fuse_operations.h"
#include "mount_point.h"
#include "request_loop.h"
#include "stand_in_files.h"
#include "system_error.h"
#include "tree_transfer.h"

namespace velto::cloudfiles::detail {
namespace fs = std::filesystem;

namespace {

// Fetches `ensure_content` starts, one after the other, for content freed again meanwhile.
constexpr int kFetchRounds = 4;

// Mounts are kept by weak reference, with their address to find them again without taking a
// reference: a reference taken under the registry's lock could be a mount's last, and a mount
// going away unregisters itself.
struct RegisteredMount {
  const Mount* address;
  std::weak_ptr<Mount> mount;
};
std::mutex g_mounts_mutex;
std::vector<RegisteredMount> g_mounts;

// Read-ahead of the mount's backing device info. The kernel's 128 KiB default halves the
// throughput of sequential reads through the mount; with 8 MiB, several 1 MiB reads are served
// at once and the first read of a large file takes a third less time than with 1 MiB (larger
// windows gain nothing more). Needs privileges; best effort.
constexpr int kReadAheadKiB = 8192;

void raise_read_ahead(dev_t device) {
  std::ofstream knob(
      fmt::format("/sys/class/bdi/{}:{}/read_ahead_kb", major(device), minor(device)));
  if (knob) knob << kReadAheadKiB << "\n";
}

// Every file a program holds open through the mount is a descriptor of this process (and a
// fetch another): desktop indexers open thousands. The soft limit goes up towards this, as
// far as the hard limit allows.
constexpr rlim_t kOpenFiles = 65536;

void raise_open_file_limit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const rlim_t wanted = std::min(kOpenFiles, limit.rlim_max);
  if (limit.rlim_cur >= wanted) return;
  limit.rlim_cur = wanted;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

pid_t thread_group_of(pid_t tid) {
  std::ifstream status(fmt::format("/proc/{}/status", tid));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Tgid:", 0) == 0) {
      try {
        return static_cast<pid_t>(std::stol(line.substr(5)));
      } catch (...) {
        break;
      }
    }
  }
  return tid;
}

}  // namespace

bool is_own_thread(pid_t tid) {
  if (tid == ::getpid()) return true;
  return ::access(fmt::format("/proc/self/task/{}", tid).c_str(), F_OK) == 0;
}

void register_mount(const std::shared_ptr<Mount>& mount) {
  std::lock_guard lock(g_mounts_mutex);
  std::erase_if(g_mounts, [](const RegisteredMount& m) { return m.mount.expired(); });
  g_mounts.push_back({mount.get(), mount});
}

void unregister_mount(const Mount* mount) {
  std::lock_guard lock(g_mounts_mutex);
  std::erase_if(g_mounts, [mount](const RegisteredMount& m) { return m.address == mount; });
}

namespace {

// The registered mounts, looked at outside the registry's lock.
std::vector<std::weak_ptr<Mount>> registered_mounts() {
  std::lock_guard lock(g_mounts_mutex);
  std::vector<std::weak_ptr<Mount>> mounts;
  for (const auto& m : g_mounts) mounts.push_back(m.mount);
  return mounts;
}

}  // namespace

std::shared_ptr<Mount> mount_at(const fs::path& root) {
  for (const auto& weak : registered_mounts()) {
    auto mount = weak.lock();
    if (mount && !mount->closing() && mount->paths().root == root) return mount;
  }
  return nullptr;
}

std::shared_ptr<Mount> mount_for(const fs::path& path, std::string* relative) {
  const std::string& text = path.native();
  for (const auto& weak : registered_mounts()) {
    auto mount = weak.lock();
    if (!mount || mount->closing()) continue;
    const std::string& root = mount->paths().root.native();
    if (text == root) {
      relative->clear();
      return mount;
    }
    const std::size_t skip = root == "/" ? 1 : root.size() + 1;
    if (text.size() > skip && text.compare(0, root.size(), root) == 0 && text[skip - 1] == '/') {
      *relative = text.substr(skip);
      return mount;
    }
  }
  return nullptr;
}

Mount::Mount(MountPaths paths, bool allow_pinning, std::weak_ptr<SyncCallbacks> callbacks,
             const ConnectOptions& options)
    : paths_(std::move(paths)),
      allow_pinning_(allow_pinning),
      identities_(paths_.identities),
      callbacks_(std::move(callbacks)),
      options_(options) {}

Mount::~Mount() { stop(); }

Result<std::shared_ptr<Mount>> Mount::start(MountPaths paths, bool allow_pinning,
                                            std::weak_ptr<SyncCallbacks> callbacks,
                                            const ConnectOptions& options) {
  std::error_code ec;
  fs::create_directories(paths.identities, ec);
  if (ec) {
    return fail(system_error(fmt::format("Création de {}", paths.identities.native()), ec.value()));
  }
  // Held until the folder is mounted: a guard of a client that died (guard.h) must not make
  // links of what this walk makes placeholders again, nor make them under the new mount. One
  // still making them is waited for.
  const FolderLock lock = FolderLock::take(paths.lock, kFolderLockPatience);
  VELTO_TRY(clear_stale_mount(paths.root));
  if (mount_point_state(paths.root) == MountPointState::Live) {
    return fail("le dossier est déjà monté par un autre programme");
  }
  fs::create_directories(paths.root, ec);
  if (ec) return fail(system_error(fmt::format("Création de {}", paths.root.native()), ec.value()));

  // The folder's own descriptor, taken before the mount covers it: every entry is reached
  // beneath it, and whatever is in the folder stays there when the mount goes.
  UniqueFd folder(::open(paths.root.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return fail(system_error(paths.root.native(), errno));
  // An older layout kept the entries in a store of the layer's data folder while mounted:
  // they go back into the folder once, then the store goes.
  VELTO_TRY(move_back_legacy_store(paths.legacy_store, paths.root));
  VELTO_TRY(put_back_cloud_only(folder.get(), paths.cloud_only, options.kept_copy_name));
  if (int code = ensure_stand_in(paths.stand_in)) {
    return fail(system_error(fmt::format("Création de {}", paths.stand_in.native()), code));
  }
  const IdentityStore identities(paths.identities);
  VELTO_TRY(take_up_changes(folder.get(), paths.root.native(), options.kept_copy_name,
                            paths.stand_in.native(), identities));

  raise_open_file_limit();
  std::shared_ptr<Mount> mount(
      new Mount(std::move(paths), allow_pinning, std::move(callbacks), options));
  mount->store_fd_ = std::move(folder);
  VELTO_TRY(mount->mount_and_serve());
  register_mount(mount);
  return mount;
}

Result<void> Mount::mount_and_serve() {
  struct stat st {};
  if (::fstat(store_fd_.get(), &st) != 0) return fail(system_error(paths_.root.native(), errno));
  nodes_ = std::make_unique<NodeTable>(key_of(st));
  {
    UniqueFd device(::open("/dev/fuse", O_RDWR | O_CLOEXEC));
    if (!device) return fail(system_error("/dev/fuse", errno));
  }
  char program[] = "velto-cloudfiles";
  char* argv[] = {program, nullptr};
  fuse_args args = FUSE_ARGS_INIT(1, argv);
  session_ = fuse_session_new(&args, &fuse_operations(), sizeof(fuse_lowlevel_ops), this);
  fuse_opt_free_args(&args);
  if (session_ == nullptr) return fail("session FUSE impossible");
  const auto end_session = [this] {
    fuse_session_destroy(session_);
    session_ = nullptr;
    helper_.end();
  };
  // Mounted with our own helper, so that ending the session ends the helper too; the session
  // takes the mount's descriptor.
  auto mounted = HelperMount::mount(paths_.root,
                                    "nosuid,nodev,default_permissions,fsname=velto-cloudfiles,"
                                    "subtype=velto-cloudfiles,auto_unmount");
  if (!mounted) {
    end_session();
    return std::unexpected(mounted.error());
  }
  helper_ = std::move(*mounted);
  const int device = helper_.take_device();
  if (fuse_session_mount(session_, fmt::format("/dev/fd/{}", device).c_str()) != 0) {
    ::close(device);
    end_session();
    return fail("montage FUSE impossible");
  }
  auto loop = RequestLoop::start(session_);
  if (!loop) {
    end_session();
    return std::unexpected(loop.error());
  }
  loop_ = std::move(*loop);
  struct stat root_st {};
  if (::stat(paths_.root.c_str(), &root_st) == 0) {
    device_ = root_st.st_dev;
    raise_read_ahead(device_);
  }
  state_watcher_ = std::jthread([this](std::stop_token stop) { run_state_watcher(stop); });
  invalidator_ = std::jthread([this](std::stop_token stop) { run_invalidator(stop); });
  watchdog_ = std::jthread([this](std::stop_token stop) { run_watchdog(stop); });
  // Best effort: without its guard the connection works as well, and a kill leaves its
  // cloud-only files to the next connect.
  if (!options_.guard_program.empty()) {
    auto guard = Guard::spawn(options_.guard_program, store_fd_.get(),
                              {paths_.root, paths_.stand_in, paths_.identities, paths_.lock});
    if (guard) guard_ = std::move(*guard);
  }
  return {};
}

std::uint64_t Mount::take_over(std::weak_ptr<SyncCallbacks> callbacks,
                               const ConnectOptions& options) {
  std::lock_guard lock(handler_mutex_);
  callbacks_ = std::move(callbacks);
  options_ = options;
  return ++generation_;
}

void Mount::release(std::uint64_t generation) {
  {
    std::lock_guard lock(handler_mutex_);
    if (generation != generation_) return;
  }
  stop();
}

void Mount::stop() {
  std::lock_guard stop_lock(stop_mutex_);
  if (stopped_) return;
  stopped_ = true;
  closing_ = true;
  unregister_mount(this);

  std::vector<std::shared_ptr<Operation>> pending;
  {
    std::lock_guard lock(operations_mutex_);
    for (auto& [key, operation] : fetches_) pending.push_back(operation);
    pending.insert(pending.end(), waiting_.begin(), waiting_.end());
  }
  // Each returns once its end is finished, also an end another thread was finishing.
  for (auto& operation : pending) operation->cancel("racine de synchronisation déconnectée");
  {
    std::lock_guard lock(operations_mutex_);
    fetches_.clear();
  }

  for (auto* thread : {&state_watcher_, &invalidator_, &watchdog_}) {
    if (thread->joinable()) {
      thread->request_stop();
      thread->join();
    }
  }
  loop_.reset();
  {
    // Answers of fetches that another thread was finishing meanwhile: no request is left
    // unanswered when the session goes.
    std::unique_lock lock(reads_mutex_);
    reads_answered_.wait(lock, [this] { return reads_waiting_ == 0; });
  }
  std::unique_lock guard(session_guard_);
  if (session_ != nullptr) {
    // Destroying the session closes its device, which ends the mount; the helper then takes
    // it off the folder.
    fuse_session_destroy(session_);
    session_ = nullptr;
    helper_.end();
  }
  // The session is gone with the releases it had not delivered: no request can use a handle
  // any more.
  open_files_.clear();
  open_folders_.clear();
  // Nothing serves the folder any more: what is only in the cloud becomes a link no program
  // can open, for as long as nothing is mounted (unless a newer mount serves the folder).
  if (store_fd_ && !abandoned_ && mount_point_state(paths_.root) != MountPointState::Live) {
    const FolderLock lock = FolderLock::take(paths_.lock, kFolderLockPatience);
    take_out_cloud_only(store_fd_.get(), paths_.stand_in, identities_);
  }
  // Told last: killed before this, the guard makes the links that are still missing.
  guard_.dismiss();
}

bool Mount::attached() const {
  struct stat st {};
  return device_ != 0 && ::stat(paths_.root.c_str(), &st) == 0 && st.st_dev == device_;
}

void Mount::abandon() {
  abandoned_ = true;
  closing_ = true;
  unregister_mount(this);
}

ConnectOptions Mount::options() const {
  std::lock_guard lock(handler_mutex_);
  return options_;
}

bool Mount::closing() const { return closing_; }

fs::path Mount::visible_path(std::string_view rel) const {
  if (rel.empty()) return paths_.root;
  return paths_.root / rel;
}

CallbackRequest Mount::describe(const EntryRef& entry, const struct stat& st, std::string_view rel,
                                pid_t requester) const {
  CallbackRequest request;
  request.identity = identities_.read(entry);
  request.path = visible_path(rel);
  request.file_size = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
  request.process_id = requester > 0 ? thread_group_of(requester) : 0;
  return request;
}

std::shared_ptr<SyncCallbacks> Mount::handler() const {
  std::lock_guard lock(handler_mutex_);
  return callbacks_.lock();
}

template <class Request>
void Mount::dispatch(const std::shared_ptr<Operation>& operation, Request request,
                     void (SyncCallbacks::*method)(const Request&, const Ticket&)) {
  std::shared_ptr<SyncCallbacks> handler = this->handler();
  if (!handler) {
    operation->fail("aucun fournisseur connecté");
    return;
  }
  pool_->submit([handler = std::move(handler), operation, request = std::move(request), method]() {
    try {
      ((*handler).*method)(request, Ticket(operation));
    } catch (...) {
      operation->fail("le fournisseur a échoué");
    }
    operation->callback_returned();
  });
}

template <class Request>
int Mount::request_acknowledgement(OperationKind kind, Request request,
                                   void (SyncCallbacks::*method)(const Request&, const Ticket&)) {
  auto operation = std::make_shared<Operation>(kind, options().no_progress_timeout);
  {
    std::lock_guard lock(operations_mutex_);
    if (closing_) return EIO;
    waiting_.insert(operation);
  }
  dispatch(operation, std::move(request), method);
  auto answer = operation->wait();
  {
    std::lock_guard lock(operations_mutex_);
    waiting_.erase(operation);
  }
  return answer ? 0 : operation->failure_code();
}

int Mount::request_delete(DeleteRequest request) {
  return request_acknowledgement(OperationKind::Delete, std::move(request),
                                 &SyncCallbacks::notify_delete);
}

int Mount::request_rename(RenameRequest request) {
  return request_acknowledgement(OperationKind::Rename, std::move(request),
                                 &SyncCallbacks::notify_rename);
}

int Mount::request_dehydrate(CallbackRequest request) {
  return request_acknowledgement(OperationKind::Dehydrate, std::move(request),
                                 &SyncCallbacks::notify_dehydrate);
}

Result<std::shared_ptr<Operation>> Mount::join_or_start_fetch(const std::string& rel, int fd,
                                                              const struct stat& st,
                                                              const ContentNeed& need) {
  const EntryKey key = key_of(st);
  std::shared_lock content(locks_->of(key));
  const auto entry = EntryRef::path_descriptor(fd);
  const EntryState state = read_state(entry);
  if (!state.placeholder || state.hydrated) return nullptr;
  const ConnectOptions current = options();
  if (need.hydration == Hydration::Implicit && current.block_self_implicit_hydration &&
      is_own_thread(need.requester)) {
    return fail("le programme lui-même ne télécharge pas en lisant");
  }
  std::shared_ptr<Operation> operation;
  FetchDataRequest request;
  {
    std::lock_guard lock(operations_mutex_);
    if (closing_) return fail("racine de synchronisation déconnectée");
    if (auto it = fetches_.find(key); it != fetches_.end()) return it->second;
    if (auto it = failures_.find(key);
        it != failures_.end() && need.opened && *need.opened < it->second.when &&
        std::chrono::steady_clock::now() < it->second.when + kRememberedFailure) {
      return fail(it->second.reason);
    }
    FetchTarget target;
    target.key = key;
    target.fd = reopen_writable(fd);
    if (!target.fd) return fail(errno_text(errno));
    // Noted before anything is written: a fetch that a killed program leaves unfinished is
    // told from a program's own file at the next connect, and its blocks freed.
    if (!state.fetching) {
      EntryState fetching = state;
      fetching.fetching = true;
      if (int code = write_state(EntryRef::descriptor(target.fd.get()), fetching)) {
        return fail(errno_text(code));
      }
    }
    target.size = static_cast<std::uint64_t>(st.st_size);
    target.access_time = st.st_atim;
    target.write_time = st.st_mtim;
    std::weak_ptr<Mount> self = weak_from_this();
    operation = std::make_shared<Operation>(std::move(target), current.no_progress_timeout, locks_,
                                            [self](Operation& ended, bool succeeded) {
                                              if (auto mount = self.lock())
                                                mount->fetch_ended(ended, succeeded);
                                            });
    fetches_.emplace(key, operation);
    watchdog_kicked_ = true;
    watchdog_wake_.notify_one();
    static_cast<CallbackRequest&>(request) = describe(entry, st, rel, need.requester);
    request.required_offset = need.read_offset;
    request.required_length = need.read_length;
    request.last_write = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) +
            std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  }
  content.unlock();
  dispatch(operation, std::move(request), &SyncCallbacks::fetch_data);
  return operation;
}

Result<std::shared_ptr<Operation>> Mount::fetch_for_read(int fd, const std::string& rel,
                                                         const ContentNeed& need) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(errno_text(errno));
  if (!S_ISREG(st.st_mode)) return nullptr;
  return join_or_start_fetch(rel, fd, st, need);
}

void Mount::answer_after(const std::shared_ptr<Operation>& fetch, PendingRead read) {
  {
    std::lock_guard lock(reads_mutex_);
    ++reads_waiting_;
  }
  // The answer reads the range and sends it: the provider's thread goes on with its next
  // piece meanwhile, and reads of one piece are answered side by side.
  read.answer = [this, answer = std::move(read.answer)](const Result<void>& outcome) {
    answers_->submit([this, answer, outcome] {
      answer(outcome);
      std::lock_guard lock(reads_mutex_);
      if (--reads_waiting_ == 0) reads_answered_.notify_all();
    });
  };
  fetch->add_pending_read(std::move(read));
}

std::shared_ptr<Operation> Mount::running_fetch(const EntryKey& key) {
  std::lock_guard lock(operations_mutex_);
  auto it = fetches_.find(key);
  return it == fetches_.end() ? nullptr : it->second;
}

Result<void> Mount::ensure_content(int fd, const std::string& rel, const ContentNeed& need,
                                   std::stop_token stop) {
  // A fetch that ends well leaves the file hydrated; look again after each one, in case the
  // content was freed again meanwhile.
  for (int round = 0; round < kFetchRounds; ++round) {
    auto operation = VELTO_TRY(fetch_for_read(fd, rel, need));
    if (!operation) return {};
    VELTO_TRY(operation->wait(stop));
  }
  return fail("le contenu a été libéré pendant le téléchargement");
}

void Mount::fetch_ended(Operation& operation, bool succeeded) {
  std::shared_ptr<Operation> ended;
  {
    std::lock_guard lock(operations_mutex_);
    auto it = fetches_.find(operation.key());
    if (it != fetches_.end() && it->second.get() == &operation) {
      ended = std::move(it->second);
      fetches_.erase(it);
    }
    // Remembered before anyone sees the failure, so that the kernel's second try finds it.
    // A fetch cancelled because the file changed teaches nothing about the new content.
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(failures_,
                  [&](const auto& entry) { return now >= entry.second.when + kRememberedFailure; });
    if (succeeded || operation.cancelled()) {
      failures_.erase(operation.key());
    } else {
      failures_[operation.key()] = {now, operation.failure_reason()};
    }
  }
  if (succeeded) invalidate_attributes(operation.key());
  // What programs were given of a failed fetch was right, but it is no longer in the store:
  // the kernel drops its pages. On the invalidator's thread: dropping waits for the pages the
  // kernel holds locked for requests not answered yet, among them a program's write that waits
  // for this very fetch.
  if (!succeeded && operation.served_reads()) invalidate_content(operation.key());
}

void Mount::add_writer(const EntryKey& key) {
  std::lock_guard lock(writers_mutex_);
  ++writers_[key];
}

void Mount::remove_writer(const EntryKey& key) {
  {
    std::lock_guard lock(writers_mutex_);
    auto it = writers_.find(key);
    if (it == writers_.end() || --it->second != 0) return;
    writers_.erase(it);
  }
  writer_gone_.notify_all();
}

bool Mount::has_writers(const EntryKey& key) const {
  std::lock_guard lock(writers_mutex_);
  return writers_.contains(key);
}

bool Mount::writers_gone_within(const EntryKey& key, std::chrono::milliseconds patience) {
  std::unique_lock lock(writers_mutex_);
  return writer_gone_.wait_for(lock, patience, [&] { return !writers_.contains(key); });
}

void Mount::cancel_fetch(const EntryKey& key, const std::string& reason) {
  std::shared_ptr<Operation> operation;
  {
    std::lock_guard lock(operations_mutex_);
    failures_.erase(key);
    auto it = fetches_.find(key);
    if (it == fetches_.end()) return;
    operation = it->second;
  }
  // Its end hook takes it out of the table; a fetch that ended by itself meanwhile is waited
  // for, so that nothing it does to the file comes after the caller's change.
  operation->cancel(reason);
}

int Mount::free_unfetched_blocks(int fd, const EntryKey& key) {
  {
    std::lock_guard lock(operations_mutex_);
    if (fetches_.contains(key)) return 0;  // its own end frees what it wrote, if it fails
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno;
  if (st.st_blocks == 0) return 0;
  UniqueFd writable = reopen_writable(fd);
  if (!writable) return errno;
  return free_content(writable.get());
}

void Mount::report_pin_change(fs::path path) {
  std::lock_guard lock(watcher_mutex_);
  pin_changes_.push_back(std::move(path));
  pins_wake_.notify_one();
}

void Mount::run_state_watcher(std::stop_token stop) {
  std::unique_lock lock(watcher_mutex_);
  for (;;) {
    pins_wake_.wait(lock, stop, [this] { return !pin_changes_.empty(); });
    if (pin_changes_.empty()) return;
    std::vector<fs::path> batch = std::move(pin_changes_);
    pin_changes_.clear();
    lock.unlock();
    if (auto handler = this->handler()) {
      try {
        handler->state_changed(batch);
      } catch (...) {
      }
    }
    lock.lock();
  }
}

void Mount::run_watchdog(std::stop_token stop) {
  using Clock = std::chrono::steady_clock;
  std::unique_lock lock(operations_mutex_);
  while (!stop.stop_requested()) {
    watchdog_kicked_ = false;
    const auto now = Clock::now();
    auto next = Clock::time_point::max();
    std::vector<std::shared_ptr<Operation>> stalled;
    for (const auto& [key, operation] : fetches_) {
      const auto deadline = operation->deadline();
      if (deadline <= now) {
        stalled.push_back(operation);
      } else {
        next = std::min(next, deadline);
      }
    }
    if (!stalled.empty()) {
      lock.unlock();
      for (const auto& operation : stalled) operation->expire_if_stalled();
      stalled.clear();
      lock.lock();
      continue;
    }
    const auto kicked = [this] { return watchdog_kicked_; };
    if (next == Clock::time_point::max()) {
      watchdog_wake_.wait(lock, stop, kicked);
    } else {
      watchdog_wake_.wait_until(lock, stop, next, kicked);
    }
  }
}

void Mount::notify_inode(const EntryKey& key, off_t offset, off_t length) {
  auto node = nodes_->find(key);
  if (!node) return;
  std::shared_lock guard(session_guard_);
  if (session_ != nullptr) fuse_lowlevel_notify_inval_inode(session_, *node, offset, length);
}

// A negative offset keeps the cached pages.
void Mount::invalidate_attributes(const EntryKey& key) { notify_inode(key, -1, 0); }

void Mount::invalidate_name(const EntryKey& parent, const std::string& name) {
  auto node = nodes_->find(parent);
  if (!node) return;
  std::shared_lock guard(session_guard_);
  if (session_ != nullptr) {
    fuse_lowlevel_notify_inval_entry(session_, *node, name.c_str(), name.size());
  }
}

void Mount::notify_removed(const EntryKey& parent, const EntryKey& child, const std::string& name) {
  auto parent_node = nodes_->find(parent);
  auto child_node = nodes_->find(child);
  if (!parent_node) return;
  std::shared_lock guard(session_guard_);
  if (session_ == nullptr) return;
  if (child_node) {
    fuse_lowlevel_notify_delete(session_, *parent_node, *child_node, name.c_str(), name.size());
  } else {
    fuse_lowlevel_notify_inval_entry(session_, *parent_node, name.c_str(), name.size());
  }
}

void Mount::invalidate_listing(const EntryKey& folder) { notify_inode(folder, 0, 0); }

void Mount::invalidate_content(const EntryKey& key) {
  std::lock_guard lock(watcher_mutex_);
  stale_contents_.push_back(key);
  stale_wake_.notify_one();
}

void Mount::run_invalidator(std::stop_token stop) {
  std::unique_lock lock(watcher_mutex_);
  for (;;) {
    stale_wake_.wait(lock, stop, [this] { return !stale_contents_.empty(); });
    if (stale_contents_.empty() || stop.stop_requested()) return;
    EntryKey key = stale_contents_.front();
    stale_contents_.pop_front();
    lock.unlock();
    // Dropping cached pages waits for readers of them, which may be waiting for a fetch: this
    // thread waits instead of the layer's caller.
    notify_inode(key, 0, 0);
    lock.lock();
  }
}

}  // namespace velto::cloudfiles::detail
