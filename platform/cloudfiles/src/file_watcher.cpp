/*
 * Turns inotify events on a folder tree into WatchEvents for a handler. Inotify does not watch
 * subfolders, so each folder gets its own watch, and paths_ maps the watch descriptors back to
 * paths. begin() watches the existing tree before it starts the thread; run() then reads events,
 * lets handle() translate them into a batch and passes the batch on. Placeholder operations on
 * other threads add watches through g_watchers, which is why paths_ has a mutex while the move and
 * scan state, used by the watcher thread alone, has none.
 */
#include "platform/cloudfiles/file_watcher.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "drive-core/base/unique_fd.h"
#include "normal_path.h"
#include "system_error.h"
#include "watcher_hooks.h"

namespace velto::cloudfiles {
namespace fs = std::filesystem;

namespace {

// IN_ONLYDIR with IN_DONT_FOLLOW makes adding a watch fail with ENOTDIR when a folder has been
// replaced by a file or a link. IN_EXCL_UNLINK silences files that were deleted but are still
// open.
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB |
                                     IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE | IN_ONLYDIR |
                                     IN_DONT_FOLLOW | IN_EXCL_UNLINK;
// A rename's two halves usually arrive in one read; when a read ends on the first half, the
// second gets this long to arrive before the entry counts as moved out of the tree.
constexpr int kMovePairWaitMs = 10;

// A folder lies in itself. The separator check keeps siblings apart: /r/ab starts with /r/a but
// does not lie in it.
bool lies_in(const fs::path& path, const fs::path& folder) {
  const std::string& p = path.native();
  const std::string& f = folder.native();
  return p == f || (p.size() > f.size() && p.compare(0, f.size(), f) == 0 && p[f.size()] == '/');
}

// `path` must lie in `from`. With from /r/a and to /r/b, /r/a/x keeps its tail "/x" and becomes
// /r/b/x.
fs::path moved_path(const fs::path& path, const fs::path& from, const fs::path& to) {
  if (path.native().size() == from.native().size()) return to;
  return fs::path(to.native() + path.native().substr(from.native().size()));
}

class InotifyWatcher;
std::mutex g_watchers_mutex;
std::vector<InotifyWatcher*> g_watchers;

class InotifyWatcher final : public FileWatcher {
 public:
  InotifyWatcher(fs::path root, Handler handler)
      : root_(std::move(root)), handler_(std::move(handler)) {}

  ~InotifyWatcher() override {
    {
      // Leaving the list first waits for a watch_created_folder in progress and keeps later ones
      // from reaching a watcher that is going away.
      std::lock_guard lock(g_watchers_mutex);
      std::erase(g_watchers, this);
    }
    // Not joinable when begin() failed before starting the thread. The handler must not destroy
    // the watcher: it runs on this thread, which cannot join itself.
    if (thread_.joinable()) {
      std::uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(stop_event_.get(), &one, sizeof one);
      thread_.join();
    }
  }

  Result<void> begin() {
    inotify_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    stop_event_.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!inotify_ || !stop_event_) {
      return fail(detail::system_error(fmt::format("Surveillance de {}", root_.native()), errno));
    }
    // Only a failure on the root fails the start; those on folders below become Error events,
    // delivered on the watcher thread ahead of any change.
    if (int code = add_watch(root_)) {
      return fail(detail::system_error(fmt::format("Surveillance de {}", root_.native()), code));
    }
    std::vector<WatchEvent> errors;
    watch_tree(root_, nullptr, &errors);
    thread_ = std::thread([this, errors = std::move(errors)] {
      for (const auto& error : errors) handler_(error);
      run();
    });
    std::lock_guard lock(g_watchers_mutex);
    g_watchers.push_back(this);
    return {};
  }

  [[nodiscard]] const fs::path& root() const { return root_; }

  // From the placeholder operations, on their thread: a folder the layer made.
  void watch_folder(const fs::path& folder) { watch_tree(folder, nullptr, nullptr); }

 private:
  int add_watch(const fs::path& folder) {
    int wd = ::inotify_add_watch(inotify_.get(), folder.c_str(), kWatchMask);
    if (wd < 0) return errno;
    std::lock_guard lock(mutex_);
    // Inotify returns the same descriptor for a folder already watched, so scanning again
    // refreshes its path instead of adding a second entry.
    paths_[wd] = folder;
    return 0;
  }

  // Watches `folder` and every folder below it, each before it is scanned, so that nothing
  // created meanwhile is missed. With `created`, reports every entry found as created.
  void watch_tree(const fs::path& folder, std::vector<WatchEvent>* created,
                  std::vector<WatchEvent>* errors) {
    std::vector<fs::path> pending{folder};
    while (!pending.empty()) {
      fs::path current = std::move(pending.back());
      pending.pop_back();
      if (current != folder || folder != root_) {
        if (int code = add_watch(current)) {
          // The folder went or was replaced after it was listed, which is no error. Others, such
          // as ENOSPC at the user's watch limit, are reported, and nothing below that folder is
          // scanned.
          if (code != ENOENT && code != ENOTDIR && errors != nullptr) {
            errors->push_back({WatchEventKind::Error,
                               {},
                               fmt::format("Surveillance de {} : {}", current.native(),
                                           detail::errno_text(code))});
          }
          continue;
        }
      }
      std::error_code ec;
      for (fs::directory_iterator it(current, ec), end; !ec && it != end; it.increment(ec)) {
        if (created != nullptr) {
          created->push_back({WatchEventKind::Created, {it->path()}, {}});
          scanned_.insert(it->path().native());
        }
        // is_directory follows links, hence the second test. The separate error code keeps one
        // unreadable entry from ending the loop.
        std::error_code type_ec;
        if (it->is_directory(type_ec) && !it->is_symlink(type_ec)) pending.push_back(it->path());
      }
    }
  }

  // Watches follow the folder itself, not its name, so after a rename they stay valid and only the
  // stored paths need changing.
  void rename_tree(const fs::path& from, const fs::path& to) {
    std::lock_guard lock(mutex_);
    for (auto& [wd, path] : paths_) {
      if (lies_in(path, from)) path = moved_path(path, from, to);
    }
  }

  // Folders moved out of the tree would otherwise go on reporting changes under their old paths.
  void forget_tree(const fs::path& folder) {
    std::lock_guard lock(mutex_);
    for (auto it = paths_.begin(); it != paths_.end();) {
      if (lies_in(it->second, folder)) {
        ::inotify_rm_watch(inotify_.get(), it->first);
        it = paths_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::optional<fs::path> folder_of(int wd) {
    std::lock_guard lock(mutex_);
    auto it = paths_.find(wd);
    if (it == paths_.end()) return std::nullopt;
    return it->second;
  }

  struct MoveFrom {
    std::uint32_t cookie;
    fs::path path;
    bool folder;
  };

  // Needs a pending move. Its second half did not come, so for the tree the entry is gone.
  void moved_out(std::vector<WatchEvent>& out) {
    out.push_back({WatchEventKind::Removed, {pending_move_->path}, {}});
    if (pending_move_->folder) forget_tree(pending_move_->path);
    pending_move_.reset();
  }

  // Merges only with the event just before it in the batch: several writes and the close of one
  // file give one event. A rename, with its two paths, never absorbs one.
  static void push_modified(std::vector<WatchEvent>& out, fs::path path) {
    if (!out.empty() && out.back().kind == WatchEventKind::Modified &&
        out.back().paths.size() == 1 && out.back().paths[0] == path) {
      return;
    }
    out.push_back({WatchEventKind::Modified, {std::move(path)}, {}});
  }

  void handle(const inotify_event& event, std::vector<WatchEvent>& out) {
    // Handled before the descriptor lookup, as an overflow belongs to no watch. Folders made while
    // events were being lost have no watch yet, so the tree is scanned again.
    if (event.mask & IN_Q_OVERFLOW) {
      if (pending_move_) moved_out(out);
      std::vector<WatchEvent> errors;
      watch_tree(root_, nullptr, &errors);
      out.insert(out.end(), errors.begin(), errors.end());
      out.push_back({WatchEventKind::Overflow, {}, {}});
      return;
    }
    if (event.mask & IN_IGNORED) {
      std::lock_guard lock(mutex_);
      paths_.erase(event.wd);
      return;
    }
    auto folder = folder_of(event.wd);
    if (!folder) return;
    // Without a name the event concerns the watched folder itself.
    fs::path path = event.len > 0 ? *folder / event.name : *folder;
    const bool is_folder = (event.mask & IN_ISDIR) != 0;

    // Any event but the matching half ends the wait. After a first half with cookie 7, a second
    // with cookie 9 reports the first as Removed and its own path as Created; so a move still
    // pending below is known to match.
    if (pending_move_ && !((event.mask & IN_MOVED_TO) && event.cookie == pending_move_->cookie)) {
      moved_out(out);
    }
    if (event.mask & IN_MOVED_FROM) {
      pending_move_ = MoveFrom{event.cookie, std::move(path), is_folder};
    } else if (event.mask & IN_MOVED_TO) {
      if (pending_move_) {
        out.push_back({WatchEventKind::Modified, {pending_move_->path, path}, {}});
        if (is_folder) rename_tree(pending_move_->path, path);
        pending_move_.reset();
      } else {
        out.push_back({WatchEventKind::Created, {path}, {}});
        // What a folder moved in already contains causes no events of its own; the scan reports
        // it.
        if (is_folder) watch_tree(path, &out, &out);
      }
    } else if (event.mask & IN_CREATE) {
      // A folder watched early through watch_folder can have its own creation and that of a file
      // inside it in one read: the folder's scan reports the file, whose own event is then
      // dropped.
      if (!scanned_.contains(path.native())) out.push_back({WatchEventKind::Created, {path}, {}});
      if (is_folder) watch_tree(path, &out, &out);
    } else if (event.mask & (IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB)) {
      push_modified(out, std::move(path));
    } else if (event.mask & IN_DELETE) {
      out.push_back({WatchEventKind::Removed, {std::move(path)}, {}});
    }
  }

  void run() {
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
      pollfd fds[2] = {{inotify_.get(), POLLIN, 0}, {stop_event_.get(), POLLIN, 0}};
      // The short timeout applies only while half a move is pending; otherwise the thread sleeps
      // until an event or the stop signal.
      int ready = ::poll(fds, 2, pending_move_ ? kMovePairWaitMs : -1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0 || (fds[1].revents & POLLIN)) return;
      std::vector<WatchEvent> out;
      if (ready == 0) {
        if (pending_move_) moved_out(out);
      } else {
        ssize_t n = ::read(inotify_.get(), buffer, sizeof buffer);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) return;
        scanned_.clear();
        for (char* at = buffer; at < buffer + n;) {
          const auto* event = reinterpret_cast<const inotify_event*>(at);
          handle(*event, out);
          // Records vary in length: `len` counts the name with its padding.
          at += sizeof(inotify_event) + event->len;
        }
      }
      // No lock is held here, but a slow handler delays the next read while the kernel's queue
      // fills.
      for (const auto& event : out) handler_(event);
    }
  }

  const fs::path root_;
  const Handler handler_;
  UniqueFd inotify_;
  UniqueFd stop_event_;
  std::mutex mutex_;  // paths_
  std::unordered_map<int, fs::path> paths_;
  // Watcher thread only:
  std::optional<MoveFrom> pending_move_;
  std::unordered_set<std::string> scanned_;  // entries already reported by this read's scans
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<FileWatcher>> FileWatcher::start(const fs::path& root, Handler handler) {
  auto watcher = std::make_unique<InotifyWatcher>(detail::normal_path(root), std::move(handler));
  VELTO_TRY(watcher->begin());
  return std::unique_ptr<FileWatcher>(std::move(watcher));
}

namespace detail {

// Called with a folder just made, so that it is watched without waiting for the watcher thread to
// reach its creation event. The lock is held throughout, keeping each watcher alive during its
// scan.
void watch_created_folder(const fs::path& folder) {
  std::lock_guard lock(g_watchers_mutex);
  for (auto* watcher : g_watchers) {
    if (lies_in(folder, watcher->root())) watcher->watch_folder(folder);
  }
}

}  // namespace detail
}  // namespace velto::cloudfiles
