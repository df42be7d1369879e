#include "fuse_operations.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "mount.h"
#include "tree_transfer.h"

namespace velto::cloudfiles::detail {
namespace {

// Times a read or a change of a dehydrated file fetches its content and looks again (the content
// may be freed again between the fetch and the look) before the call fails with EIO.
constexpr int kContentRounds = 3;

// Kernel caching of names and attributes. Changes made through the mount keep the kernel's
// caches right; changes the layer makes in the store itself are invalidated by the layer.
constexpr double kCacheSeconds = 60.0;

Mount& mount_of(fuse_req_t req) { return *static_cast<Mount*>(fuse_req_userdata(req)); }
OpenFile& file_of(fuse_file_info* fi) { return HandleTable<OpenFile>::get(fi->fh); }
OpenFolder& folder_of(fuse_file_info* fi) { return HandleTable<OpenFolder>::get(fi->fh); }
pid_t requester(fuse_req_t req) { return fuse_req_ctx(req)->pid; }

// Counts a kernel lookup of `name` in `parent`, whose attributes `entry` holds already.
void remember_entry(Mount& mount, fuse_ino_t parent, const char* name, fuse_entry_param& entry) {
  entry.ino = mount.nodes().remember(parent, name, key_of(entry.attr));
  entry.attr_timeout = kCacheSeconds;
  entry.entry_timeout = kCacheSeconds;
}

void reply_entry(fuse_req_t req, Mount& mount, fuse_ino_t parent, const char* name,
                 const struct stat& st) {
  fuse_entry_param entry{};
  entry.attr = st;
  remember_entry(mount, parent, name, entry);
  if (fuse_reply_entry(req, &entry) == -ENOENT) mount.nodes().forget(entry.ino, 1);
}

void reply_new_entry(fuse_req_t req, Mount& mount, fuse_ino_t parent, const char* name,
                     const StorePlace& place) {
  struct stat st {};
  if (place.stat(&st) != 0) return (void)fuse_reply_err(req, errno);
  reply_entry(req, mount, parent, name, st);
}

// The store place of the node `ino`, or of `name` in the folder node `ino`; 0 or an errno
// (ENOENT for a node without a path: removed or replaced meanwhile).
int place_of(Mount& mount, fuse_ino_t ino, StorePlace* place, std::string* rel = nullptr) {
  auto path = mount.nodes().path(ino);
  if (!path) return ENOENT;
  if (int code = mount.place(*path, place)) return code;
  if (rel != nullptr) *rel = std::move(*path);
  return 0;
}
int child_place_of(Mount& mount, fuse_ino_t parent, const char* name, StorePlace* place,
                   std::string* rel = nullptr) {
  auto path = mount.nodes().child_path(parent, name);
  if (!path) return ENOENT;
  if (int code = mount.place(*path, place)) return code;
  if (rel != nullptr) *rel = std::move(*path);
  return 0;
}

// Clears the in-sync state of a changed placeholder.
void note_change(Mount& mount, const EntryRef& entry, const EntryKey& key) {
  std::unique_lock content(mount.content_locks().of(key));
  EntryState state = read_state(entry);
  if (state.placeholder && state.in_sync) {
    state.in_sync = false;
    write_state(entry, state);
  } else if (state.placeholder) {
    seal_record(entry);  // the change is the layer's knowledge: not one made while unmounted
  }
}

// After a user's change of an extended attribute of the entry open (O_PATH) as `fd`. A file
// whose content is not here has nothing to upload for it: its in-sync state stays as it is.
void note_attribute_change(Mount& mount, int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))) return;
  const auto entry = EntryRef::path_descriptor(fd);
  if (S_ISREG(st.st_mode)) {
    std::shared_lock content(mount.content_locks().of(key_of(st)));
    const EntryState state = read_state(entry);
    if (state.placeholder && !state.hydrated) return;
  }
  note_change(mount, entry, key_of(st));
}

// A name of the form the layer gives its copies' temporaries, which the next connect or
// sign-out takes for the leftover of an interrupted copy and removes: no program may make one.
bool is_reserved_name(const char* name) { return is_copy_temporary_name(name); }

bool is_dot_or_dot_dot(const char* name) {
  return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

bool folder_is_empty(const StorePlace& place, int* error) {
  UniqueFd fd = place.open(O_RDONLY | O_DIRECTORY);
  DIR* dir = fd ? ::fdopendir(fd.get()) : nullptr;
  if (dir == nullptr) {
    *error = errno;
    return false;
  }
  fd.release();  // the listing owns it now
  bool empty = true;
  while (dirent* d = ::readdir(dir)) {
    if (!is_dot_or_dot_dot(d->d_name)) {
      empty = false;
      break;
    }
  }
  ::closedir(dir);
  *error = empty ? 0 : ENOTEMPTY;
  return empty;
}

// Empties the regular file open writable as `fd`, as O_TRUNC or a truncation to 0 does. A
// dehydrated placeholder needs no fetch for that: once empty, all of it is here.
int truncate_to_empty(Mount& mount, int fd, const EntryKey& key) {
  std::unique_lock content(mount.content_locks().of(key));
  auto entry = EntryRef::descriptor(fd);
  EntryState state = read_state(entry);
  if (state.placeholder && !state.hydrated) mount.cancel_fetch(key, "fichier vidé");
  if (::ftruncate(fd, 0) != 0) return errno;
  if (state.placeholder) {
    state.hydrated = true;
    state.in_sync = false;
    write_state(entry, state);
  }
  return 0;
}

// ---- names ----

void on_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  Mount& mount = mount_of(req);
  StorePlace place;
  if (int code = child_place_of(mount, parent, name, &place))
    return (void)fuse_reply_err(req, code);
  reply_new_entry(req, mount, parent, name, place);
}

void on_forget(fuse_req_t req, fuse_ino_t ino, uint64_t count) {
  mount_of(req).nodes().forget(ino, count);
  fuse_reply_none(req);
}

void on_forget_multi(fuse_req_t req, size_t count, fuse_forget_data* forgets) {
  Mount& mount = mount_of(req);
  for (size_t i = 0; i < count; ++i) mount.nodes().forget(forgets[i].ino, forgets[i].nlookup);
  fuse_reply_none(req);
}

void on_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  Mount& mount = mount_of(req);
  struct stat st {};
  int rc;
  StorePlace place;
  if (fi != nullptr) {
    rc = ::fstat(file_of(fi).fd.get(), &st);
  } else if (int code = place_of(mount, ino, &place); code == 0) {
    rc = place.stat(&st);
  } else {
    // An entry whose name is gone, still open somewhere: what it still is (an unlinked file
    // has no link left).
    UniqueFd entry = mount.nodes().nameless_entry(ino);
    if (!entry) return (void)fuse_reply_err(req, code);
    rc = ::fstat(entry.get(), &st);
  }
  if (rc != 0) return (void)fuse_reply_err(req, errno);
  fuse_reply_attr(req, &st, kCacheSeconds);
}

// Sets the size of the regular file open as `content_fd` (0 or an errno). Growing or cutting a
// dehydrated file keeps part of its content, so the content is fetched first; emptying it needs
// none.
int resize_content(fuse_req_t req, Mount& mount, int content_fd, const std::string& rel,
                   const struct stat& st, off_t size) {
  if (size == 0) {
    UniqueFd writable = reopen_writable(content_fd);
    if (!writable) return errno;
    return truncate_to_empty(mount, writable.get(), key_of(st));
  }
  const ContentNeed need{.requester = requester(req),
                         .read_length = static_cast<std::uint64_t>(st.st_size),
                         .opened = std::nullopt};
  if (!mount.ensure_content(content_fd, rel, need)) return EIO;
  UniqueFd writable = reopen_writable(content_fd);
  if (!writable) return errno;
  if (::ftruncate(writable.get(), size) != 0) return errno;
  return 0;
}

// The access and modification times `to_set` asks for, UTIME_OMIT for the others.
std::array<struct timespec, 2> requested_times(const struct stat& attr, int to_set) {
  std::array<struct timespec, 2> times{};
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_nsec = UTIME_OMIT;
  if (to_set & FUSE_SET_ATTR_ATIME_NOW) {
    times[0].tv_nsec = UTIME_NOW;
  } else if (to_set & FUSE_SET_ATTR_ATIME) {
    times[0] = attr.st_atim;
  }
  if (to_set & FUSE_SET_ATTR_MTIME_NOW) {
    times[1].tv_nsec = UTIME_NOW;
  } else if (to_set & FUSE_SET_ATTR_MTIME) {
    times[1] = attr.st_mtim;
  }
  return times;
}

// What setattr changes: the open file (`fd` >= 0), else the entry at `place` (links not
// followed), else, for an entry without a name, the O_PATH descriptor `nameless` of it.
struct AttributeTarget {
  int fd = -1;
  const StorePlace* place = nullptr;
  int nameless = -1;
};

// Mode, owner and times as `to_set` asks, on `target`. 0 or an errno.
int change_attributes(const AttributeTarget& target, const struct stat& attr, int to_set) {
  const int fd = target.fd;
  const StorePlace* place = target.place;
  // The nameless entry through /proc, which reaches what the O_PATH descriptor holds.
  const std::string nameless = fd < 0 && place == nullptr ? descriptor_path(target.nameless) : "";
  int rc = 0;
  if (to_set & FUSE_SET_ATTR_MODE) {
    rc = fd >= 0            ? ::fchmod(fd, attr.st_mode)
         : place != nullptr ? ::fchmodat(place->folder(), place->name(), attr.st_mode, 0)
                            : ::chmod(nameless.c_str(), attr.st_mode);
  }
  if (rc == 0 && (to_set & (FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID))) {
    uid_t uid = (to_set & FUSE_SET_ATTR_UID) ? attr.st_uid : static_cast<uid_t>(-1);
    gid_t gid = (to_set & FUSE_SET_ATTR_GID) ? attr.st_gid : static_cast<gid_t>(-1);
    rc = fd >= 0 ? ::fchown(fd, uid, gid)
         : place != nullptr
             ? ::fchownat(place->folder(), place->name(), uid, gid, AT_SYMLINK_NOFOLLOW)
             : ::fchownat(target.nameless, "", uid, gid, AT_EMPTY_PATH);
  }
  if (rc == 0 && (to_set & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME))) {
    const auto times = requested_times(attr, to_set);
    rc = fd >= 0 ? ::futimens(fd, times.data())
         : place != nullptr
             ? ::utimensat(place->folder(), place->name(), times.data(), AT_SYMLINK_NOFOLLOW)
             : ::utimensat(AT_FDCWD, nameless.c_str(), times.data(), 0);
  }
  return rc == 0 ? 0 : errno;
}

// A setattr request, kept whole for when it waits for a fetch.
struct SetattrRequest {
  fuse_req_t req;
  fuse_ino_t ino;
  struct stat attr;
  int to_set;
  std::optional<std::uint64_t> handle;  // fuse_file_info::fh of the open file it came through
};

void serve_setattr(Mount& mount, const SetattrRequest& request, int round) {
  const fuse_req_t req = request.req;
  const fuse_ino_t ino = request.ino;
  const struct stat* attr = &request.attr;
  const int to_set = request.to_set;
  OpenFile* open_file = request.handle ? &HandleTable<OpenFile>::get(*request.handle) : nullptr;
  StorePlace place;
  std::string rel;
  const int placed = place_of(mount, ino, &place, &rel);

  // The open file, or else the entry itself opened O_PATH, so that a file without read
  // permission can still be changed (chmod 000, then chmod 644); for an entry whose name is
  // gone (fchmod of an open, unlinked file), the descriptor its node keeps.
  UniqueFd own;
  const int fd = open_file != nullptr ? open_file->fd.get() : -1;
  AttributeTarget target{.fd = fd};
  if (open_file == nullptr && placed == 0) {
    own = place.open(O_PATH);
    if (!own) return (void)fuse_reply_err(req, errno);
    target.place = &place;
  } else if (open_file == nullptr) {
    own = mount.nodes().nameless_entry(ino);
    if (!own) return (void)fuse_reply_err(req, placed);
    target.nameless = own.get();
  }
  const int content_fd = fd >= 0 ? fd : own.get();
  struct stat st {};
  if (::fstat(content_fd, &st) != 0) return (void)fuse_reply_err(req, errno);
  const std::string request_rel = placed == 0 ? rel : open_file != nullptr ? open_file->rel : "";
  const EntryKey key = key_of(st);
  if ((to_set & FUSE_SET_ATTR_SIZE) != 0 && S_ISREG(st.st_mode)) {
    if (attr->st_size != 0 && round < kContentRounds) {
      // Cutting or growing a dehydrated file keeps part of its content: the request waits for
      // the fetch without holding a request thread, and is served again once it has ended.
      const ContentNeed need{.requester = requester(req),
                             .read_length = static_cast<std::uint64_t>(st.st_size),
                             .opened = std::nullopt};
      auto fetch = mount.fetch_for_read(content_fd, request_rel, need);
      if (!fetch) return (void)fuse_reply_err(req, EIO);
      if (*fetch) {
        mount.answer_after(*fetch, {.answer =
                                        [&mount, request, round](const Result<void>& fetched) {
                                          if (!fetched)
                                            return (void)fuse_reply_err(request.req, EIO);
                                          serve_setattr(mount, request, round + 1);
                                        },
                                    .whole_file = true});
        return;
      }
    }
    if (int code = resize_content(req, mount, content_fd, request_rel, st, attr->st_size)) {
      return (void)fuse_reply_err(req, code);
    }
  }
  if (int code = change_attributes(target, *attr, to_set)) {
    return (void)fuse_reply_err(req, code);
  }

  if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) {
    note_change(mount, fd >= 0 ? EntryRef::descriptor(fd) : EntryRef::path_descriptor(own.get()),
                key);
  }
  if (::fstat(content_fd, &st) != 0) return (void)fuse_reply_err(req, errno);
  fuse_reply_attr(req, &st, kCacheSeconds);
}

void on_setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set, fuse_file_info* fi) {
  serve_setattr(mount_of(req),
                {.req = req,
                 .ino = ino,
                 .attr = *attr,
                 .to_set = to_set,
                 .handle = fi != nullptr ? std::optional<std::uint64_t>(fi->fh) : std::nullopt},
                0);
}

void on_readlink(fuse_req_t req, fuse_ino_t ino) {
  Mount& mount = mount_of(req);
  StorePlace place;
  if (int code = place_of(mount, ino, &place)) return (void)fuse_reply_err(req, code);
  std::array<char, PATH_MAX + 1> target{};
  ssize_t n = ::readlinkat(place.folder(), place.name(), target.data(), PATH_MAX);
  if (n < 0) return (void)fuse_reply_err(req, errno);
  target[static_cast<std::size_t>(n)] = '\0';
  fuse_reply_readlink(req, target.data());
}

void on_mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
  Mount& mount = mount_of(req);
  if (is_reserved_name(name)) return (void)fuse_reply_err(req, EPERM);
  StorePlace place;
  if (int code = child_place_of(mount, parent, name, &place))
    return (void)fuse_reply_err(req, code);
  if (::mkdirat(place.folder(), place.name(), mode) != 0) return (void)fuse_reply_err(req, errno);
  reply_new_entry(req, mount, parent, name, place);
}

void on_symlink(fuse_req_t req, const char* link, fuse_ino_t parent, const char* name) {
  Mount& mount = mount_of(req);
  if (is_reserved_name(name)) return (void)fuse_reply_err(req, EPERM);
  StorePlace place;
  if (int code = child_place_of(mount, parent, name, &place))
    return (void)fuse_reply_err(req, code);
  if (::symlinkat(link, place.folder(), place.name()) != 0) {
    return (void)fuse_reply_err(req, errno);
  }
  reply_new_entry(req, mount, parent, name, place);
}

// An entry about to be removed or renamed, with what the provider needs to know of it.
struct Subject {
  std::string rel;
  StorePlace place;
  UniqueFd fd;  // O_PATH, links not followed
  struct stat st {};
  EntryState state;

  [[nodiscard]] EntryRef entry() const { return EntryRef::path_descriptor(fd.get()); }
  [[nodiscard]] bool is_folder() const { return S_ISDIR(st.st_mode); }
};

int open_subject(Mount& mount, std::string rel, Subject* subject) {
  subject->rel = std::move(rel);
  if (int code = mount.place(subject->rel, &subject->place)) return code;
  subject->fd = subject->place.open(O_PATH);
  if (!subject->fd || ::fstat(subject->fd.get(), &subject->st) != 0) return errno;
  if (S_ISREG(subject->st.st_mode) || S_ISDIR(subject->st.st_mode)) {
    subject->state = read_state(subject->entry());
  }
  return 0;
}

int ask_delete(Mount& mount, const Subject& subject, pid_t pid) {
  if (!subject.state.placeholder) return 0;
  DeleteRequest request;
  static_cast<CallbackRequest&>(request) =
      mount.describe(subject.entry(), subject.st, subject.rel, pid);
  request.is_directory = subject.is_folder();
  return mount.request_delete(std::move(request));
}

int ask_rename(Mount& mount, const Subject& subject, const std::string& target_rel, pid_t pid) {
  if (!subject.state.placeholder) return 0;
  RenameRequest request;
  static_cast<CallbackRequest&>(request) =
      mount.describe(subject.entry(), subject.st, subject.rel, pid);
  request.target = mount.visible_path(target_rel);
  request.is_directory = subject.is_folder();
  return mount.request_rename(std::move(request));
}

// After a successful removal of `subject`'s name; its node keeps `subject.fd`.
void forget_removed(Mount& mount, Subject& subject) {
  if (subject.is_folder() || subject.st.st_nlink <= 1) {
    if (subject.state.placeholder) mount.identities().forget(subject.entry());
    mount.nodes().detach(key_of(subject.st), std::move(subject.fd));
  }
}

void remove_entry(fuse_req_t req, fuse_ino_t parent, const char* name, bool folder) {
  Mount& mount = mount_of(req);
  auto rel = mount.nodes().child_path(parent, name);
  if (!rel) return (void)fuse_reply_err(req, ENOENT);
  Subject subject;
  if (int code = open_subject(mount, *rel, &subject)) return (void)fuse_reply_err(req, code);
  if (folder != subject.is_folder()) return (void)fuse_reply_err(req, folder ? ENOTDIR : EISDIR);
  if (folder) {
    int code = 0;
    if (!folder_is_empty(subject.place, &code)) return (void)fuse_reply_err(req, code);
  }
  if (int code = ask_delete(mount, subject, requester(req))) {
    return (void)fuse_reply_err(req, code);
  }
  if (::unlinkat(subject.place.folder(), subject.place.name(), folder ? AT_REMOVEDIR : 0) != 0) {
    return (void)fuse_reply_err(req, errno);
  }
  forget_removed(mount, subject);
  fuse_reply_err(req, 0);
}

void on_unlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
  remove_entry(req, parent, name, false);
}

void on_rmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
  remove_entry(req, parent, name, true);
}

// A program's safe save: a plain file written aside, then renamed over a file placeholder. The
// item stays, only its content changes: the new file takes the placeholder's identity and pin,
// hydrated and not in sync, and neither a removal nor a rename is asked of the provider.
bool is_safe_save(const Subject& source, const Subject& target) {
  return S_ISREG(source.st.st_mode) && !source.state.placeholder && S_ISREG(target.st.st_mode) &&
         target.state.placeholder;
}

// Gives `source` the identity and pin of the placeholder `target`, with `source`'s content lock
// held; 0 or an errno (then `source` is left plain).
int take_over_placeholder_locked(Mount& mount, const Subject& source, const Subject& target) {
  const Bytes identity = mount.identities().read(target.entry());
  EntryState state;
  state.placeholder = true;
  state.in_sync = false;
  state.hydrated = true;
  state.pin = target.state.pin;
  int code = mount.identities().write(source.entry(), identity);
  if (code == 0) code = write_state(source.entry(), state);
  if (code != 0) {
    mount.identities().forget(source.entry());
    strip_state(source.entry());
  }
  return code;
}

int take_over_placeholder(Mount& mount, const Subject& source, const Subject& target) {
  std::unique_lock content(mount.content_locks().of(key_of(source.st)));
  return take_over_placeholder_locked(mount, source, target);
}

// A file placeholder renamed over another one, as editors save through a temporary name the
// provider already knows: the item replaced stays, the moved file's content becomes its next
// version, and the moved file's own item goes.
bool is_replacement(const Subject& source, const Subject& target) {
  return S_ISREG(source.st.st_mode) && source.state.placeholder && S_ISREG(target.st.st_mode) &&
         target.state.placeholder;
}

// Gives the placeholder `source` the place of `target` before the rename: its content is
// fetched when it is not here, the provider removes its own item (a refusal is the errno
// returned), then it takes `target`'s identity and pin. 0 or an errno: refused by the provider,
// `source` is left as it was; failing after that, it is left a plain file (its item is gone,
// and the next push sends it as a new file: nothing of its content is lost).
int prepare_replacement(Mount& mount, const Subject& source, const Subject& target, pid_t pid) {
  if (!source.state.hydrated) {
    const ContentNeed need{.requester = pid,
                           .hydration = Hydration::Explicit,
                           .read_length = static_cast<std::uint64_t>(source.st.st_size),
                           .opened = std::nullopt};
    if (!mount.ensure_content(source.fd.get(), source.rel, need)) return EIO;
  }
  // Held until the identity is taken: the content fetched cannot be freed meanwhile.
  std::unique_lock content(mount.content_locks().of(key_of(source.st)));
  if (!read_state(source.entry()).hydrated) return EIO;
  DeleteRequest removal;
  static_cast<CallbackRequest&>(removal) =
      mount.describe(source.entry(), source.st, source.rel, pid);
  if (int code = mount.request_delete(std::move(removal))) return code;
  return take_over_placeholder_locked(mount, source, target);
}

void on_rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t new_parent,
               const char* new_name, unsigned int flags) {
  Mount& mount = mount_of(req);
  if (flags & ~static_cast<unsigned>(RENAME_NOREPLACE | RENAME_EXCHANGE)) {
    return (void)fuse_reply_err(req, EINVAL);
  }
  if (is_reserved_name(new_name)) return (void)fuse_reply_err(req, EPERM);
  const bool exchange = (flags & RENAME_EXCHANGE) != 0;
  auto from = mount.nodes().child_path(parent, name);
  auto to = mount.nodes().child_path(new_parent, new_name);
  if (!from || !to) return (void)fuse_reply_err(req, ENOENT);

  Subject source;
  if (int code = open_subject(mount, *from, &source)) return (void)fuse_reply_err(req, code);
  Subject target;
  const int target_code = open_subject(mount, *to, &target);
  if (target_code != 0 && target_code != ENOENT) return (void)fuse_reply_err(req, target_code);
  const bool target_exists = target_code == 0;
  if (target_exists && key_of(source.st) == key_of(target.st)) return (void)fuse_reply_err(req, 0);
  if (target_exists && (flags & RENAME_NOREPLACE)) return (void)fuse_reply_err(req, EEXIST);
  if (exchange && !target_exists) return (void)fuse_reply_err(req, ENOENT);
  if (target_exists && !exchange) {
    if (source.is_folder() && !target.is_folder()) return (void)fuse_reply_err(req, ENOTDIR);
    if (!source.is_folder() && target.is_folder()) return (void)fuse_reply_err(req, EISDIR);
    int code = 0;
    if (target.is_folder() && !folder_is_empty(target.place, &code)) {
      return (void)fuse_reply_err(req, code);
    }
  }
  if (source.is_folder() && to->size() > from->size() && to->compare(0, from->size(), *from) == 0 &&
      (*to)[from->size()] == '/') {
    return (void)fuse_reply_err(req, EINVAL);
  }

  const pid_t pid = requester(req);
  const bool safe_save = target_exists && !exchange && is_safe_save(source, target);
  const bool replacement = target_exists && !exchange && is_replacement(source, target);
  if (safe_save) {
    if (int code = take_over_placeholder(mount, source, target)) {
      return (void)fuse_reply_err(req, code);
    }
    mount.cancel_fetch(key_of(target.st), "remplacé par un enregistrement");
  } else if (replacement) {
    if (int code = prepare_replacement(mount, source, target, pid)) {
      return (void)fuse_reply_err(req, code);
    }
    mount.cancel_fetch(key_of(target.st), "remplacé par un enregistrement");
  } else {
    // The moves are asked first (both of an exchange before either happens), then the removal
    // of the entry replaced: the provider never agrees to remove an entry that then stays. A
    // refused removal fails the rename; what the provider accepted is not taken back.
    if (int code = ask_rename(mount, source, *to, pid)) return (void)fuse_reply_err(req, code);
    if (exchange) {
      if (int code = ask_rename(mount, target, *from, pid)) return (void)fuse_reply_err(req, code);
    }
    if (target_exists && !exchange) {
      if (int code = ask_delete(mount, target, pid)) return (void)fuse_reply_err(req, code);
    }
  }
  if (::renameat2(source.place.folder(), source.place.name(), target.place.folder(),
                  target.place.name(), flags) != 0) {
    const int code = errno;
    if (safe_save || replacement) {
      mount.identities().forget(source.entry());
      strip_state(source.entry());
    }
    return (void)fuse_reply_err(req, code);
  }
  // A rename changes the entry's change time: recorded again, or the next connect would take
  // the file for one changed while nothing was mounted.
  if (source.state.placeholder) seal_record(source.entry());
  if (exchange && target.state.placeholder) seal_record(target.entry());
  if (target_exists && !exchange) forget_removed(mount, target);
  mount.nodes().moved(key_of(source.st), new_parent, new_name);
  if (exchange) mount.nodes().moved(key_of(target.st), parent, name);
  fuse_reply_err(req, 0);
}

// ---- files ----

int open_flags_for_store(int flags) {
  // O_TRUNC is applied by the layer (it changes a placeholder's state); O_APPEND is applied by
  // the layer's writes (the kernel's page flushes through the same descriptor are placed);
  // O_DIRECT would need aligned buffers.
  return (flags & ~(O_CREAT | O_EXCL | O_NOCTTY | O_TRUNC | O_APPEND | O_DIRECT)) | O_CLOEXEC |
         O_NOFOLLOW;
}

bool opens_for_writing(int flags) { return (flags & O_ACCMODE) != O_RDONLY; }

void release_handle(Mount& mount, std::uint64_t number) {
  const OpenFile& file = HandleTable<OpenFile>::get(number);
  if (file.writer) mount.remove_writer(file.key);
  mount.open_files().remove(number);
}

void finish_open(fuse_req_t req, Mount& mount, UniqueFd fd, const std::string& rel,
                 fuse_file_info* fi, fuse_entry_param* created) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return (void)fuse_reply_err(req, errno);
  if ((fi->flags & O_TRUNC) && opens_for_writing(fi->flags) && S_ISREG(st.st_mode)) {
    if (int code = truncate_to_empty(mount, fd.get(), key_of(st))) {
      return (void)fuse_reply_err(req, code);
    }
    // Truncating sets the last-write time: the kernel keeps the attributes of a creation's
    // answer, so they must be the truncated file's.
    if (created != nullptr && ::fstat(fd.get(), &created->attr) != 0) {
      return (void)fuse_reply_err(req, errno);
    }
  }
  auto handle = std::make_unique<OpenFile>(std::move(fd), key_of(st), rel);
  if (opens_for_writing(fi->flags) && S_ISREG(st.st_mode)) {
    std::shared_lock content(mount.content_locks().of(handle->key));
    mount.add_writer(handle->key);
    handle->writer = true;
    handle->appends = (fi->flags & O_APPEND) != 0;
  }
  fi->fh = mount.open_files().add(std::move(handle));
  fi->keep_cache = 1;
  // Closing a file opened for reading has no delayed write to report: without a flush request
  // its close waits for nothing here. This matters to the process that serves the mount and
  // reads through it too: killed, its last close of such a file would wait for a flush answer
  // from its own dead threads and never end.
  fi->noflush = opens_for_writing(fi->flags) ? 0 : 1;
  int rc = created != nullptr ? fuse_reply_create(req, created, fi) : fuse_reply_open(req, fi);
  if (rc == -ENOENT) {  // the program went away: no release will come
    if (created != nullptr) mount.nodes().forget(created->ino, 1);
    release_handle(mount, fi->fh);
  }
}

void on_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  Mount& mount = mount_of(req);
  StorePlace place;
  std::string rel;
  if (int code = place_of(mount, ino, &place, &rel)) return (void)fuse_reply_err(req, code);
  UniqueFd fd = place.open(open_flags_for_store(fi->flags));
  if (!fd) return (void)fuse_reply_err(req, errno);
  finish_open(req, mount, std::move(fd), rel, fi, nullptr);
}

void on_create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode,
               fuse_file_info* fi) {
  Mount& mount = mount_of(req);
  if (is_reserved_name(name)) return (void)fuse_reply_err(req, EPERM);
  StorePlace place;
  std::string rel;
  if (int code = child_place_of(mount, parent, name, &place, &rel)) {
    return (void)fuse_reply_err(req, code);
  }
  const int flags = open_flags_for_store(fi->flags);
  UniqueFd fd = place.open(flags | O_CREAT | O_EXCL, mode);
  if (!fd && errno == EEXIST && !(fi->flags & O_EXCL)) fd = place.open(flags);
  if (!fd) return (void)fuse_reply_err(req, errno);
  fuse_entry_param entry{};
  if (::fstat(fd.get(), &entry.attr) != 0) return (void)fuse_reply_err(req, errno);
  remember_entry(mount, parent, name, entry);
  finish_open(req, mount, std::move(fd), rel, fi, &entry);
}

std::string current_rel(Mount& mount, fuse_ino_t ino, const OpenFile& file) {
  return mount.nodes().path(ino).value_or(file.rel);
}

// A read request, kept while it waits for a fetch.
struct ReadRequest {
  fuse_req_t req;
  fuse_ino_t ino;
  std::uint64_t handle;  // fuse_file_info::fh; the kernel releases it only after the answer
  size_t size;
  off_t offset;
};

// Answers `read` from the file when its content is here, or when the running fetch has written
// all of its range (up to the end of the file: a shorter answer would mean the end of the file
// to the kernel); otherwise queues it on the file's fetch and returns: the thread that writes
// the range, or ends the fetch, comes back here (`round` counts these answers, in case the
// content is freed again in between). Holds no request thread meanwhile.
void serve_read(Mount& mount, const ReadRequest& read, int round) {
  OpenFile& file = HandleTable<OpenFile>::get(read.handle);
  thread_local std::vector<char> buffer;
  {
    std::shared_lock content(mount.content_locks().of(file.key));
    EntryState state = read_state(EntryRef::descriptor(file.fd.get()));
    if (buffer.size() < read.size) buffer.resize(read.size);
    std::optional<ssize_t> n;
    if (!state.placeholder || state.hydrated) {
      n = ::pread(file.fd.get(), buffer.data(), read.size, read.offset);
    } else if (auto fetch = mount.running_fetch(file.key)) {
      n = fetch->read_written(static_cast<std::uint64_t>(read.offset), read.size, buffer.data());
    }
    if (n) {
      const int code = errno;
      content.unlock();
      if (*n < 0) return (void)fuse_reply_err(read.req, code);
      return (void)fuse_reply_buf(read.req, buffer.data(), static_cast<size_t>(*n));
    }
  }
  if (round >= kContentRounds) return (void)fuse_reply_err(read.req, EIO);
  const ContentNeed need{.requester = requester(read.req),
                         .read_offset = static_cast<std::uint64_t>(read.offset),
                         .read_length = read.size,
                         .opened = file.opened};
  auto fetch = mount.fetch_for_read(file.fd.get(), current_rel(mount, read.ino, file), need);
  if (!fetch) return (void)fuse_reply_err(read.req, EIO);
  if (!*fetch) return serve_read(mount, read, round + 1);  // here by now
  mount.answer_after(*fetch, {.offset = static_cast<std::uint64_t>(read.offset),
                              .length = read.size,
                              .answer = [&mount, read, round](const Result<void>& fetched) {
                                if (!fetched) return (void)fuse_reply_err(read.req, EIO);
                                serve_read(mount, read, round + 1);
                              }});
}

void on_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info* fi) {
  serve_read(mount_of(req), {req, ino, fi->fh, size, offset}, 0);
}

// A program's change of an open file's content: `change` makes it and returns 0 or an errno,
// `reply` answers the request with that.
struct ContentChange {
  fuse_req_t req;
  fuse_ino_t ino;
  std::uint64_t handle;  // fuse_file_info::fh; the kernel releases it only after the answer
  std::function<int()> change;
  std::function<void(int)> reply;
};

// Makes `change` on the open file's content with its state made ready for a change: content
// fetched when dehydrated, in-sync cleared. A change that waits for a fetch holds none of the
// session's request threads: it is kept on the fetch and made once the fetch has ended, from
// the answer pool (as reads that wait are).
void make_change(Mount& mount, ContentChange change, int round) {
  OpenFile& file = HandleTable<OpenFile>::get(change.handle);
  auto& lock = mount.content_locks().of(file.key);
  const auto entry = EntryRef::descriptor(file.fd.get());
  if (round >= kContentRounds) return change.reply(EIO);
  EntryState state;
  {
    std::shared_lock content(lock);
    state = read_state(entry);
    if (!state.placeholder || (state.hydrated && !state.in_sync)) {
      const int code = change.change();
      content.unlock();
      return change.reply(code);
    }
  }
  if (!state.hydrated) {
    const ContentNeed need{.requester = requester(change.req), .opened = file.opened};
    auto fetch = mount.fetch_for_read(file.fd.get(), current_rel(mount, change.ino, file), need);
    if (!fetch) return change.reply(EIO);
    if (!*fetch) return make_change(mount, std::move(change), round + 1);  // here by now
    mount.answer_after(*fetch, {.answer =
                                    [&mount, change, round](const Result<void>& fetched) {
                                      if (!fetched) return change.reply(EIO);
                                      make_change(mount, change, round + 1);
                                    },
                                .whole_file = true});
    return;
  }
  std::unique_lock content(lock);
  state = read_state(entry);
  if (state.placeholder && !state.hydrated) {
    content.unlock();
    return make_change(mount, std::move(change), round + 1);
  }
  if (state.placeholder && state.in_sync) {
    state.in_sync = false;
    if (int code = write_state(entry, state)) {
      content.unlock();
      return change.reply(code);
    }
  }
  const int code = change.change();
  content.unlock();
  change.reply(code);
}

// Whether the open file is a dehydrated placeholder: a change of it waits for a fetch.
bool waits_for_content(Mount& mount, const OpenFile& file) {
  std::shared_lock content(mount.content_locks().of(file.key));
  const EntryState state = read_state(EntryRef::descriptor(file.fd.get()));
  return state.placeholder && !state.hydrated;
}

void on_write(fuse_req_t req, fuse_ino_t ino, const char* data, size_t size, off_t offset,
              fuse_file_info* fi) {
  Mount& mount = mount_of(req);
  OpenFile& file = file_of(fi);
  // The request's buffer is the session's only until this returns: a write that may wait keeps
  // a copy.
  std::shared_ptr<const std::vector<char>> kept;
  const char* bytes = data;
  if (waits_for_content(mount, file)) {
    kept = std::make_shared<const std::vector<char>>(data, data + size);
    bytes = kept->data();
  }
  auto written = std::make_shared<ssize_t>(0);
  const int fd = file.fd.get();
  // An append goes to the end of the stored file, not to the offset the kernel gives: the
  // kernel's size may be an older version's (a placeholder updated while the program's open
  // waited for it), and writing there would overwrite the newer version's bytes.
  const bool at_end = file.appends && fi->writepage == 0;
  make_change(mount,
              {.req = req,
               .ino = ino,
               .handle = fi->fh,
               .change =
                   [fd, bytes, kept, size, offset, at_end, written] {
                     off_t place = offset;
                     if (at_end) {
                       struct stat st {};
                       if (::fstat(fd, &st) != 0) return errno;
                       place = st.st_size;
                     }
                     *written = ::pwrite(fd, bytes, size, place);
                     return *written < 0 ? errno : 0;
                   },
               .reply =
                   [req, written](int code) {
                     if (code != 0) return (void)fuse_reply_err(req, code);
                     fuse_reply_write(req, static_cast<size_t>(*written));
                   }},
              0);
}

void on_fallocate(fuse_req_t req, fuse_ino_t ino, int mode, off_t offset, off_t length,
                  fuse_file_info* fi) {
  const int fd = file_of(fi).fd.get();
  make_change(
      mount_of(req),
      {.req = req,
       .ino = ino,
       .handle = fi->fh,
       .change = [fd, mode, offset,
                  length] { return ::fallocate(fd, mode, offset, length) == 0 ? 0 : errno; },
       .reply = [req](int code) { fuse_reply_err(req, code); }},
      0);
}

void on_flush(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  // Reports errors of delayed writes, as close would.
  int copy = ::dup(file_of(fi).fd.get());
  fuse_reply_err(req, copy < 0 ? errno : (::close(copy) == 0 ? 0 : errno));
}

void on_release(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  release_handle(mount_of(req), fi->fh);
  fuse_reply_err(req, 0);
}

void on_fsync(fuse_req_t req, fuse_ino_t, int datasync, fuse_file_info* fi) {
  int fd = file_of(fi).fd.get();
  fuse_reply_err(req, (datasync ? ::fdatasync(fd) : ::fsync(fd)) == 0 ? 0 : errno);
}

// ---- folders ----

void on_opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  Mount& mount = mount_of(req);
  StorePlace place;
  if (int code = place_of(mount, ino, &place)) return (void)fuse_reply_err(req, code);
  int fd = place.open(O_RDONLY | O_DIRECTORY).release();
  if (fd < 0) return (void)fuse_reply_err(req, errno);
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    int code = errno;
    ::close(fd);
    return (void)fuse_reply_err(req, code);
  }
  fi->fh = mount.open_folders().add(std::make_unique<OpenFolder>(dir));
  // The kernel keeps listings: changes through the mount update them, and the layer drops a
  // listing when it adds an entry to the store itself.
  fi->cache_readdir = 1;
  fi->keep_cache = 1;
  if (fuse_reply_open(req, fi) == -ENOENT) mount.open_folders().remove(fi->fh);
}

// An entry of a listing answer, read from the folder: its name, the offset after it, and (for a
// listing with attributes) what a lookup of it found.
struct ListedEntry {
  std::string name;
  off_t next = 0;
  fuse_entry_param entry{};
  bool present = true;  // false: gone meanwhile, left out
};

// Looks up the attributes of `entries` in the folder open as `folder_fd`; "." and ".." keep the
// type and inode number of their listing entry.
void look_up(int folder_fd, std::span<ListedEntry> entries) {
  for (ListedEntry& e : entries) {
    if (is_dot_or_dot_dot(e.name.c_str())) continue;
    e.present = ::fstatat(folder_fd, e.name.c_str(), &e.entry.attr, AT_SYMLINK_NOFOLLOW) == 0;
  }
}

void read_folder(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info* fi,
                 bool plus) {
  Mount& mount = mount_of(req);
  OpenFolder& folder = folder_of(fi);
  if (offset != folder.offset) {
    ::seekdir(folder.dir, offset);
    folder.pending = nullptr;
    folder.offset = offset;
  }
  // The entries that fit in `size`, read first (their sizes in the answer depend only on their
  // names), then their attributes, then the nodes of all of them remembered at once.
  thread_local std::vector<ListedEntry> listed;
  std::size_t count = 0;
  size_t room = size;
  for (;;) {
    if (folder.pending == nullptr) {
      errno = 0;
      folder.pending = ::readdir(folder.dir);
      if (folder.pending == nullptr) {
        if (errno != 0 && count == 0) return (void)fuse_reply_err(req, errno);
        break;
      }
    }
    const dirent& d = *folder.pending;
    const size_t entry_size = plus ? fuse_add_direntry_plus(req, nullptr, 0, d.d_name, nullptr, 0)
                                   : fuse_add_direntry(req, nullptr, 0, d.d_name, nullptr, 0);
    if (entry_size > room) break;  // kept for the next request
    room -= entry_size;
    if (listed.size() <= count) listed.emplace_back();
    ListedEntry& e = listed[count++];
    e.name.assign(d.d_name);
    e.next = d.d_off;
    e.entry = fuse_entry_param{};
    e.entry.attr.st_ino = d.d_ino;
    e.entry.attr.st_mode = static_cast<mode_t>(d.d_type) << 12;
    e.present = true;
    folder.pending = nullptr;
  }
  const std::span<ListedEntry> entries(listed.data(), count);
  if (plus) {
    look_up(::dirfd(folder.dir), entries);
    thread_local std::vector<NodeTable::Listed> nodes;
    nodes.clear();
    for (const ListedEntry& e : entries) {
      if (e.present && !is_dot_or_dot_dot(e.name.c_str())) {
        nodes.push_back({.name = e.name, .key = key_of(e.entry.attr)});
      }
    }
    mount.nodes().remember_all(ino, nodes);
    auto node = nodes.begin();
    for (ListedEntry& e : entries) {
      if (!e.present || is_dot_or_dot_dot(e.name.c_str())) continue;
      e.entry.ino = (node++)->id;
      e.entry.attr_timeout = kCacheSeconds;
      e.entry.entry_timeout = kCacheSeconds;
    }
  }
  thread_local std::unique_ptr<char[]> buffer;
  thread_local size_t capacity = 0;
  if (capacity < size) {
    buffer = std::make_unique_for_overwrite<char[]>(size);
    capacity = size;
  }
  size_t used = 0;
  for (const ListedEntry& e : entries) {
    if (!e.present) continue;  // gone meanwhile
    used += plus ? fuse_add_direntry_plus(req, buffer.get() + used, size - used, e.name.c_str(),
                                          &e.entry, e.next)
                 : fuse_add_direntry(req, buffer.get() + used, size - used, e.name.c_str(),
                                     &e.entry.attr, e.next);
    folder.offset = e.next;
  }
  fuse_reply_buf(req, buffer.get(), used);
}

void on_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info* fi) {
  read_folder(req, ino, size, offset, fi, false);
}

void on_readdirplus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info* fi) {
  read_folder(req, ino, size, offset, fi, true);
}

void on_releasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  mount_of(req).open_folders().remove(fi->fh);
  fuse_reply_err(req, 0);
}

void on_fsyncdir(fuse_req_t req, fuse_ino_t, int datasync, fuse_file_info* fi) {
  int fd = ::dirfd(folder_of(fi).dir);
  fuse_reply_err(req, (datasync ? ::fdatasync(fd) : ::fsync(fd)) == 0 ? 0 : errno);
}

void on_statfs(fuse_req_t req, fuse_ino_t) {
  struct statvfs st {};
  if (::fstatvfs(mount_of(req).store_fd(), &st) != 0) {
    return (void)fuse_reply_err(req, errno);
  }
  fuse_reply_statfs(req, &st);
}

// ---- extended attributes ----

bool is_ours(std::string_view name) {
  return name == kPinAttribute || name == kStateTextAttribute || is_internal_attribute(name);
}

void reply_value(fuse_req_t req, std::string_view value, size_t size) {
  if (size == 0) return (void)fuse_reply_xattr(req, value.size());
  if (size < value.size()) return (void)fuse_reply_err(req, ERANGE);
  fuse_reply_buf(req, value.data(), value.size());
}

void set_user_pin(fuse_req_t req, Mount& mount, const std::string& rel, std::string_view value) {
  if (!mount.allow_pinning()) return (void)fuse_reply_err(req, EPERM);
  auto pin = parse_pin_text(value);
  if (!pin) return (void)fuse_reply_err(req, EINVAL);
  Subject subject;
  if (int code = open_subject(mount, rel, &subject)) return (void)fuse_reply_err(req, code);
  const bool is_file = S_ISREG(subject.st.st_mode);
  if (!is_file && !subject.is_folder()) return (void)fuse_reply_err(req, EPERM);
  const EntryKey key = key_of(subject.st);
  bool free_it = false;
  {
    std::unique_lock content(mount.content_locks().of(key));
    EntryState state = read_state(subject.entry());
    state.pin = *pin;
    if (int code = write_state(subject.entry(), state)) return (void)fuse_reply_err(req, code);
    free_it = *pin == PinState::Unpinned && is_file && state.placeholder && state.hydrated &&
              state.in_sync;
    if (*pin == PinState::Unpinned && is_file && state.placeholder && !state.hydrated) {
      mount.free_unfetched_blocks(subject.fd.get(), key);  // what an interrupted fetch left
    }
  }
  // Unpinning a file that is here and in sync frees its content, once the provider agrees.
  if (free_it && mount.request_dehydrate(
                     mount.describe(subject.entry(), subject.st, rel, requester(req))) == 0) {
    UniqueFd writable = reopen_writable(subject.fd.get());
    if (writable) {
      std::unique_lock content(mount.content_locks().of(key));
      auto entry = EntryRef::descriptor(writable.get());
      EntryState state = read_state(entry);
      if (state.placeholder && state.hydrated && state.in_sync) {
        dehydrate_content(entry, writable.get(), state);
      }
    }
    mount.invalidate_attributes(key);
    mount.invalidate_content(key);
  }
  mount.report_pin_change(mount.visible_path(rel));
  fuse_reply_err(req, 0);
}

// The node's entry opened O_PATH (links not followed), for attribute calls, also when its name
// is gone while the kernel still holds it; 0 or an errno.
int open_node(Mount& mount, fuse_ino_t ino, UniqueFd* fd) {
  StorePlace place;
  if (int code = place_of(mount, ino, &place)) {
    *fd = mount.nodes().nameless_entry(ino);
    return *fd ? 0 : code;
  }
  *fd = place.open(O_PATH);
  return *fd ? 0 : errno;
}

void on_setxattr(fuse_req_t req, fuse_ino_t ino, const char* name, const char* value, size_t size,
                 int flags) {
  Mount& mount = mount_of(req);
  const std::string_view attribute(name);
  if (is_internal_attribute(attribute) || attribute == kStateTextAttribute) {
    return (void)fuse_reply_err(req, EPERM);
  }
  if (attribute == kPinAttribute) {
    auto rel = mount.nodes().path(ino);
    if (!rel) return (void)fuse_reply_err(req, ENOENT);
    return set_user_pin(req, mount, *rel, {value, size});
  }
  UniqueFd fd;
  if (int code = open_node(mount, ino, &fd)) return (void)fuse_reply_err(req, code);
  if (EntryRef::path_descriptor(fd.get()).set_attribute(name, value, size, flags) != 0) {
    return (void)fuse_reply_err(req, errno);
  }
  note_attribute_change(mount, fd.get());
  fuse_reply_err(req, 0);
}

void on_getxattr(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size) {
  Mount& mount = mount_of(req);
  const std::string_view attribute(name);
  if (is_internal_attribute(attribute)) return (void)fuse_reply_err(req, ENODATA);
  UniqueFd fd;
  if (int code = open_node(mount, ino, &fd)) return (void)fuse_reply_err(req, code);
  const auto entry = EntryRef::path_descriptor(fd.get());
  if (attribute == kPinAttribute || attribute == kStateTextAttribute) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return (void)fuse_reply_err(req, errno);
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return (void)fuse_reply_err(req, ENODATA);
    EntryState state = read_state(entry);
    if (attribute == kPinAttribute) return reply_value(req, pin_text(state.pin), size);
    return reply_value(req, state_text(state, S_ISREG(st.st_mode)), size);
  }
  std::vector<char> value(size);
  ssize_t n = entry.get_attribute(name, size == 0 ? nullptr : value.data(), size);
  if (n < 0) return (void)fuse_reply_err(req, errno);
  if (size == 0) return (void)fuse_reply_xattr(req, static_cast<size_t>(n));
  fuse_reply_buf(req, value.data(), static_cast<size_t>(n));
}

void on_listxattr(fuse_req_t req, fuse_ino_t ino, size_t size) {
  Mount& mount = mount_of(req);
  UniqueFd fd;
  if (int code = open_node(mount, ino, &fd)) return (void)fuse_reply_err(req, code);
  const auto entry = EntryRef::path_descriptor(fd.get());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return (void)fuse_reply_err(req, errno);
  std::string names;
  for (;;) {
    ssize_t length = entry.list_attributes(nullptr, 0);
    if (length < 0) return (void)fuse_reply_err(req, errno);
    std::vector<char> raw(static_cast<size_t>(length));
    ssize_t n = length == 0 ? 0 : entry.list_attributes(raw.data(), raw.size());
    if (n < 0 && errno == ERANGE) continue;  // grew meanwhile
    if (n < 0) return (void)fuse_reply_err(req, errno);
    for (size_t at = 0; at < static_cast<size_t>(n);) {
      std::string_view one(raw.data() + at);
      if (!is_ours(one)) {
        names += one;
        names += '\0';
      }
      at += one.size() + 1;
    }
    break;
  }
  if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) {
    names += kPinAttribute;
    names += '\0';
    names += kStateTextAttribute;
    names += '\0';
  }
  reply_value(req, names, size);
}

void on_removexattr(fuse_req_t req, fuse_ino_t ino, const char* name) {
  Mount& mount = mount_of(req);
  if (is_ours(name)) return (void)fuse_reply_err(req, EPERM);
  UniqueFd fd;
  if (int code = open_node(mount, ino, &fd)) return (void)fuse_reply_err(req, code);
  if (EntryRef::path_descriptor(fd.get()).remove_attribute(name) != 0) {
    return (void)fuse_reply_err(req, errno);
  }
  note_attribute_change(mount, fd.get());
  fuse_reply_err(req, 0);
}

// ---- session ----

void on_init(void*, fuse_conn_info* conn) {
  const unsigned wanted = FUSE_CAP_ASYNC_READ | FUSE_CAP_ATOMIC_O_TRUNC | FUSE_CAP_AUTO_INVAL_DATA |
                          FUSE_CAP_READDIRPLUS | FUSE_CAP_PARALLEL_DIROPS;
  conn->want |= wanted & conn->capable;
  conn->want &= ~static_cast<unsigned>(FUSE_CAP_READDIRPLUS_AUTO);
  conn->want &= ~static_cast<unsigned>(FUSE_CAP_WRITEBACK_CACHE | FUSE_CAP_SPLICE_READ |
                                       FUSE_CAP_SPLICE_WRITE | FUSE_CAP_SPLICE_MOVE);
  // Large requests. Read-ahead requests go to the file system in the background, at most
  // max_background at a time, the others queued in the kernel: reads waiting for fetches must
  // not hold up the read-ahead of other, hydrated files, and they hold no thread here. (The
  // kernel caps both numbers for a server without CAP_SYS_ADMIN.)
  conn->max_write = 1 << 20;
  conn->max_background = 65535;
  conn->congestion_threshold = 49152;
}

fuse_lowlevel_ops make_operations() {
  fuse_lowlevel_ops ops{};
  ops.init = on_init;
  ops.lookup = on_lookup;
  ops.forget = on_forget;
  ops.forget_multi = on_forget_multi;
  ops.getattr = on_getattr;
  ops.setattr = on_setattr;
  ops.readlink = on_readlink;
  ops.mkdir = on_mkdir;
  ops.symlink = on_symlink;
  ops.unlink = on_unlink;
  ops.rmdir = on_rmdir;
  ops.rename = on_rename;
  ops.open = on_open;
  ops.create = on_create;
  ops.read = on_read;
  ops.write = on_write;
  ops.fallocate = on_fallocate;
  ops.flush = on_flush;
  ops.release = on_release;
  ops.fsync = on_fsync;
  ops.opendir = on_opendir;
  ops.readdir = on_readdir;
  ops.readdirplus = on_readdirplus;
  ops.releasedir = on_releasedir;
  ops.fsyncdir = on_fsyncdir;
  ops.statfs = on_statfs;
  ops.setxattr = on_setxattr;
  ops.getxattr = on_getxattr;
  ops.listxattr = on_listxattr;
  ops.removexattr = on_removexattr;
  // No lseek: the kernel's own answer treats the whole file as data, whereas the store's holes
  // (dehydrated content) must never be reported as holes to copy tools.
  return ops;
}

}  // namespace

const fuse_lowlevel_ops& fuse_operations() {
  static const fuse_lowlevel_ops ops = make_operations();
  return ops;
}

std::string_view pin_text(PinState pin) {
  switch (pin) {
    case PinState::Unspecified:
      return "unspecified";
    case PinState::Pinned:
      return "pinned";
    case PinState::Unpinned:
      return "unpinned";
    case PinState::Excluded:
      return "excluded";
    case PinState::Inherit:
      return "inherit";
  }
  return "unspecified";
}

std::optional<PinState> parse_pin_text(std::string_view text) {
  for (auto pin : {PinState::Unspecified, PinState::Pinned, PinState::Unpinned, PinState::Excluded,
                   PinState::Inherit}) {
    if (text == pin_text(pin)) return pin;
  }
  return std::nullopt;
}

std::string state_text(const EntryState& state, bool is_file) {
  std::string text = is_file && state.placeholder && !state.hydrated ? "dehydrated" : "hydrated";
  text += state.placeholder && state.in_sync ? " in-sync" : " not-in-sync";
  return text;
}

}  // namespace velto::cloudfiles::detail
