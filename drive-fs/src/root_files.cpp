/*
 * Carries out file operations below a sync root through open folder descriptors, so that no
 * symbolic link met on the way can redirect them. Most operations first go through `locate`, which
 * opens the parent folder and keeps the last name apart; the system call then acts on that pair,
 * and the absolute path serves for messages and results. Errors are read from `errno` straight
 * after the failing call and returned as text with the operation and path. Conflict handling
 * builds on the same pieces: it tries numbered names until a copy or rename succeeds without
 * replacing anything.
 */
#include "drive-fs/root_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include "conflict_numbering.h"
#include "drive-fs/sync_paths.h"
#include "lower_case.h"
#include "path_names.h"

namespace velto::sync {
namespace fs = std::filesystem;
namespace {

// Names of candidate copies tried before giving up: far more than conflicts of one file in a
// minute, few enough that a full folder cannot hold the engine.
constexpr int kConflictNameAttempts = 1000;

// Owns one file descriptor and closes it when destroyed or overwritten. A negative value means
// "none", which is also what a failed `open` yields, so a call's result can be wrapped directly
// and then tested with `if (!fd)`. Moving leaves -1 behind, so a descriptor is closed once.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  [[nodiscard]] int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_;
};

std::string errno_text(int code) {
  char buffer[256];
  // The GNU `strerror_r` returns a pointer that may lead to `buffer` or to a static text, so the
  // returned pointer is what counts, and it is copied into the string before `buffer` goes away.
  return ::strerror_r(code, buffer, sizeof buffer);
}

// Opens `path` (names joined with "/") beneath the folder `base`, refusing every symbolic link
// (the last name included) and every way out of `base`.
Fd open_beneath(int base, const std::string& path, int flags) {
  // An empty path stands for `base` itself, which `openat2` would refuse with ENOENT. The
  // descriptor is duplicated because the result closes what it holds, while `base` still belongs
  // to the caller.
  if (path.empty()) return Fd(::fcntl(base, F_DUPFD_CLOEXEC, 0));
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  // The kernel applies these limits to each component while it walks the path: a link gives ELOOP
  // and a step out of `base` gives EXDEV. `O_NOFOLLOW` alone would guard just the last name.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return Fd(static_cast<int>(::syscall(SYS_openat2, base, path.c_str(), &how, sizeof how)));
}

// Joins the first `count` names with "/". With the names docs, 2024 and a.txt, a count of 2 gives
// "docs/2024", the parent folder; a count of 0 gives the empty path that `open_beneath` takes as
// its base. `count` must not exceed the number of names.
std::string joined(const std::vector<std::string_view>& names, std::size_t count) {
  std::string path;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) path += '/';
    path += names[i];
  }
  return path;
}

// An entry below the root: the folder that holds it, opened beneath the root, and its name.
struct Located {
  Fd root;
  // Stays open as long as the value lives, so the later call acts in this very folder even if its
  // path is renamed or replaced by a link in the meantime.
  Fd folder;
  std::string name;
  // For messages and returned paths; the operations themselves use `folder` and `name`.
  fs::path absolute;
};

// Resolves the folder of the last name of `relative_path`; the root itself is refused, since no
// operation here may act on it. `operation` is the error's verb with its path ("Suppression de").
Result<Located> locate(const fs::path& root, std::string_view relative_path,
                       std::string_view operation) {
  const auto names = VELTO_TRY(detail::relative_names(relative_path));
  if (names.empty()) return fail(fmt::format("Chemin invalide sous la racine : {}", relative_path));
  Located located;
  located.absolute = VELTO_TRY(absolute_path(root, relative_path));
  located.name = std::string(names.back());
  // `O_PATH` is enough for a folder that serves as a starting point for other calls, and needs no
  // read permission on it. The root's own path is opened normally, so links in it are followed.
  located.root = Fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (located.root) {
    located.folder =
        open_beneath(located.root.get(), joined(names, names.size() - 1), O_PATH | O_DIRECTORY);
  }
  // Covers both failures: when the root cannot be opened, `folder` keeps its default of -1 and
  // `errno` still comes from that first `open`.
  if (!located.folder) {
    return fail(fmt::format("{} {} : {}", operation, located.absolute.native(), errno_text(errno)));
  }
  return located;
}

Error system_error(std::string_view operation, const fs::path& path, int code) {
  return Error(fmt::format("{} {} : {}", operation, path.native(), errno_text(code)));
}

// Writes all of `data`; 0 or the errno of the failure.
int write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A write may take fewer bytes than asked. If 1000 bytes are due and 600 are written, the next
    // turn starts 600 bytes further on with 400 left.
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return 0;
}

// Copies the open regular file `source` into the new entry `name` of `folder`, synced; 0 or
// the errno of the failure (EEXIST when the name is taken). A failed copy is removed.
int copy_into(int source, int folder, const std::string& name) {
  struct stat st {};
  if (::fstat(source, &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EINVAL;
  // `O_EXCL` makes the check for a free name and the creation one step, so an existing entry, even
  // a dangling link, gives EEXIST and is left untouched. Only the nine permission bits of the
  // source are passed on, and the umask still applies to them.
  Fd target(::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     st.st_mode & 0777));
  if (!target) return errno;
  if (::lseek(source, 0, SEEK_SET) < 0) return errno;
  std::vector<char> buffer(1 << 20);
  int code = 0;
  while (code == 0) {
    const ssize_t got = ::read(source, buffer.data(), buffer.size());
    // An interrupted read has delivered nothing and is tried again. Past this line a negative
    // count is a real error and 0 is the end of the file; both leave the loop, but only the error
    // sets `code`.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) code = errno;
    if (got <= 0) break;
    code = write_all(target.get(), buffer.data(), static_cast<std::size_t>(got));
  }
  // The copy is what keeps the user's edits once the original is replaced: durable first.
  if (code == 0 && ::fsync(target.get()) != 0) code = errno;
  // A partial file under a valid name could be taken for a complete copy, so it is removed. `code`
  // already holds the first error, which a failing `unlinkat` cannot change.
  if (code != 0) ::unlinkat(folder, name.c_str(), 0);
  return code;
}

// Opens the file `relative_path` below the root for reading, without following links.
Result<Fd> open_source(const fs::path& root, std::string_view relative_path,
                       std::string_view operation, fs::path& absolute) {
  auto located = VELTO_TRY(locate(root, relative_path, operation));
  absolute = located.absolute;
  Fd source(
      ::openat(located.folder.get(), located.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  // With `O_NOFOLLOW`, a last name that is a link fails here with ELOOP. The kind of file is left
  // to `copy_into`, which accepts regular files only.
  if (!source) return fail(system_error(operation, located.absolute, errno));
  return source;
}

// `folder\name`, or `name` in the root.
std::string child_of(std::string_view folder, std::string_view name) {
  return folder.empty() ? std::string(name) : fmt::format("{}\\{}", folder, name);
}

EntryType type_of(mode_t mode) {
  if (S_ISREG(mode)) return EntryType::File;
  if (S_ISDIR(mode)) return EntryType::Folder;
  if (S_ISLNK(mode)) return EntryType::SymbolicLink;
  return EntryType::Other;
}

// Device and inode tell two existing files apart even when size and time are equal, as after a
// file has been replaced by another one. The time is the sum of both fields: 12 s and 500 ns
// become 12,000,000,500 ns before conversion to the clock's own unit.
FileStamp stamp_of(const struct stat& st) {
  const auto since_epoch =
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return FileStamp{
      .size = static_cast<std::uint64_t>(st.st_size),
      .last_write = std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch)),
      .device = static_cast<std::uint64_t>(st.st_dev),
      .inode = static_cast<std::uint64_t>(st.st_ino)};
}

constexpr std::string_view kNotRegular = "ce n'est pas un fichier ordinaire";

}  // namespace

Result<FileStamp> file_stamp(const fs::path& root, std::string_view relative_path) {
  const auto located = VELTO_TRY(locate(root, relative_path, "Lecture de"));
  struct stat st {};
  if (::fstatat(located.folder.get(), located.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(system_error("Lecture de", located.absolute, errno));
  }
  // `fstatat` with `AT_SYMLINK_NOFOLLOW` succeeds on a link and describes the link itself, so
  // ELOOP is supplied by hand. `open_for_reading` reports a link with the same error, which it
  // gets from the kernel.
  if (S_ISLNK(st.st_mode)) return fail(system_error("Lecture de", located.absolute, ELOOP));
  if (!S_ISREG(st.st_mode)) {
    return fail(fmt::format("Lecture de {} : {}", located.absolute.native(), kNotRegular));
  }
  return stamp_of(st);
}

Result<OpenedFile> open_for_reading(const fs::path& root, std::string_view relative_path) {
  const auto located = VELTO_TRY(locate(root, relative_path, "Lecture de"));
  OpenedFile opened;
  // The kind of entry is unknown until it is open. `O_NONBLOCK` keeps a FIFO without a writer from
  // blocking the call, and `O_NOCTTY` keeps a terminal from becoming the controlling one.
  opened.fd = UniqueFd(::openat(located.folder.get(), located.name.c_str(),
                                O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  if (!opened.fd) return fail(system_error("Lecture de", located.absolute, errno));
  struct stat st {};
  // Asks the open descriptor rather than the name, so the stamp describes the file that will be
  // read even if another one takes its name meanwhile.
  if (::fstat(opened.fd.get(), &st) != 0) {
    return fail(system_error("Lecture de", located.absolute, errno));
  }
  if (!S_ISREG(st.st_mode)) {
    return fail(fmt::format("Lecture de {} : {}", located.absolute.native(), kNotRegular));
  }
  // `O_NONBLOCK` was wanted for the opening alone. It is cleared from the current flags, leaving
  // the others as they are, so the caller receives an ordinary blocking descriptor.
  const int flags = ::fcntl(opened.fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(opened.fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return fail(system_error("Lecture de", located.absolute, errno));
  }
  opened.stamp = stamp_of(st);
  return opened;
}

Result<std::optional<EntryType>> entry_type(const fs::path& root, std::string_view relative_path) {
  const auto names = VELTO_TRY(detail::relative_names(relative_path));
  const fs::path shown = VELTO_TRY(absolute_path(root, relative_path));
  Fd root_fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  // A root that cannot be opened is an error, not an absent entry: otherwise a missing root would
  // make everything below it look deleted.
  if (!root_fd) return fail(system_error("Lecture de", shown, errno));
  if (names.empty()) return EntryType::Folder;
  Fd folder = open_beneath(root_fd.get(), joined(names, names.size() - 1), O_PATH | O_DIRECTORY);
  if (!folder) {
    // A parent folder that is missing, or that is a file, means the entry cannot exist, so the
    // answer is "nothing" instead of an error. A link among the parents gives ELOOP and is still
    // reported as an error.
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    return fail(system_error("Lecture de", shown, errno));
  }
  struct stat st {};
  const std::string name(names.back());
  if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return fail(system_error("Lecture de", shown, errno));
  }
  return type_of(st.st_mode);
}

Result<std::vector<DiskEntry>> list_folder(const fs::path& root, std::string_view relative_path) {
  const auto names = VELTO_TRY(detail::relative_names(relative_path));
  const fs::path shown = VELTO_TRY(absolute_path(root, relative_path));
  // Read access is needed here, unlike in `locate`: an `O_PATH` descriptor cannot list entries,
  // and for an empty path this descriptor becomes the listed folder itself.
  Fd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd) return fail(system_error("Lecture de", shown, errno));
  Fd folder = names.empty() ? std::move(root_fd)
                            : open_beneath(root_fd.get(), joined(names, names.size()),
                                           O_RDONLY | O_DIRECTORY);
  if (!folder) return fail(system_error("Lecture de", shown, errno));
  // `fdopendir` takes over the descriptor it is given and `closedir` closes it. A duplicate is
  // passed so that `folder` remains usable for the `fstatat` below and is closed by its own owner.
  DIR* listing = ::fdopendir(::fcntl(folder.get(), F_DUPFD_CLOEXEC, 0));
  if (listing == nullptr) return fail(system_error("Lecture de", shown, errno));
  std::vector<DiskEntry> entries;
  int code = 0;
  for (;;) {
    // `readdir` returns null both at the end and on error, and sets `errno` only on error. Without
    // this reset, an older value would turn a normal end into a failure.
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) {
      code = errno;
      break;
    }
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    EntryType type = EntryType::Other;
    switch (entry->d_type) {
      case DT_REG:
        type = EntryType::File;
        break;
      case DT_DIR:
        type = EntryType::Folder;
        break;
      case DT_LNK:
        type = EntryType::SymbolicLink;
        break;
      // Some file systems do not give the type with the name, so it is asked for separately. If
      // that fails, for example because the entry has just gone, the entry is still listed, as
      // `Other`.
      case DT_UNKNOWN: {
        struct stat st {};
        if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
          type = type_of(st.st_mode);
        }
        break;
      }
      default:
        break;
    }
    entries.push_back({std::move(name), type});
  }
  ::closedir(listing);
  // Entries read before an error are dropped: a caller must not take a partial list for the whole
  // content of the folder.
  if (code != 0) return fail(system_error("Lecture de", shown, code));
  return entries;
}

Result<bool> remove_folder_if_empty(const fs::path& root, std::string_view relative_path) {
  const auto located = VELTO_TRY(locate(root, relative_path, "Suppression de"));
  // The kernel checks that the folder is empty and removes it in one step, so a file created just
  // before makes the call fail rather than disappear. File systems may report a folder that is not
  // empty with either of the two codes below.
  if (::unlinkat(located.folder.get(), located.name.c_str(), AT_REMOVEDIR) == 0) return true;
  if (errno == ENOTEMPTY || errno == EEXIST) return false;
  return fail(system_error("Suppression de", located.absolute, errno));
}

// Creates each missing level in turn, from the root down. An empty path succeeds without creating
// anything, and folders made before a failure stay in place.
Result<void> create_folders(const fs::path& root, std::string_view relative_path) {
  const auto names = VELTO_TRY(detail::relative_names(relative_path));
  fs::path shown = root;
  Fd current(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!current) return fail(system_error("Création de", shown, errno));
  for (std::string_view name : names) {
    const std::string component(name);
    shown /= component;
    // EEXIST is accepted because the level may be there already or be created by another program
    // at this moment. It does not prove that the entry is a folder: the opening that follows fails
    // on a file or a link.
    if (::mkdirat(current.get(), component.c_str(), 0777) != 0 && errno != EEXIST) {
      return fail(system_error("Création de", shown, errno));
    }
    Fd next = open_beneath(current.get(), component, O_PATH | O_DIRECTORY);
    if (!next) return fail(system_error("Création de", shown, errno));
    // Moves down one level; the assignment closes the folder above.
    current = std::move(next);
  }
  return {};
}

Result<void> rename_without_replacing(const fs::path& root, std::string_view from,
                                      std::string_view to) {
  const auto source = VELTO_TRY(locate(root, from, "Renommage de"));
  const auto target = VELTO_TRY(locate(root, to, "Renommage vers"));
  // `RENAME_NOREPLACE` lets the kernel refuse a taken target with EEXIST. A separate check
  // beforehand would leave time for a file to appear there and be overwritten.
  if (::renameat2(source.folder.get(), source.name.c_str(), target.folder.get(),
                  target.name.c_str(), RENAME_NOREPLACE) != 0) {
    return fail(fmt::format("Renommage de {} en {} : {}", source.absolute.native(),
                            target.absolute.native(), errno_text(errno)));
  }
  return {};
}

Result<void> remove_file(const fs::path& root, std::string_view relative_path) {
  const auto located = VELTO_TRY(locate(root, relative_path, "Suppression de"));
  // Without `AT_REMOVEDIR`, `unlinkat` refuses a folder. A link is removed itself and its target
  // is left alone.
  if (::unlinkat(located.folder.get(), located.name.c_str(), 0) != 0) {
    return fail(system_error("Suppression de", located.absolute, errno));
  }
  return {};
}

// Removes an entry with all its content, or a single file or link through `remove_file`. It stops
// at the first error, and what was removed before then is not restored.
Result<void> remove_tree(const fs::path& root, std::string_view relative_path) {
  const auto located = VELTO_TRY(locate(root, relative_path, "Suppression de"));
  struct stat st {};
  if (::fstatat(located.folder.get(), located.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(system_error("Suppression de", located.absolute, errno));
  }
  if (!S_ISDIR(st.st_mode)) return remove_file(root, relative_path);

  // Depth first with a stack of folders (paths below the located folder), each reopened
  // beneath it without following links: no recursion, one folder open at a time.
  struct Pending {
    std::string path;
    bool emptied = false;
  };
  // Each folder is seen twice. For "a" holding "a/b", the first visit to "a" deletes its files and
  // pushes "a/b"; that one is emptied and removed, and then "a" is on top again, marked `emptied`,
  // and can be removed itself.
  std::vector<Pending> stack{{located.name, false}};
  while (!stack.empty()) {
    Pending& top = stack.back();
    const fs::path shown = located.absolute.parent_path() / top.path;
    if (top.emptied) {
      // Splits the path into parent and last name: "a/b/c" is removed as "c" in "a/b". Without a
      // slash it is the starting folder, whose parent is the located folder, given as the empty
      // path.
      const auto slash = top.path.rfind('/');
      Fd parent = open_beneath(located.folder.get(),
                               slash == std::string::npos ? "" : top.path.substr(0, slash),
                               O_PATH | O_DIRECTORY);
      const std::string name = slash == std::string::npos ? top.path : top.path.substr(slash + 1);
      // An entry added since the first visit makes this fail with ENOTEMPTY, and the whole removal
      // ends with that error.
      if (!parent || ::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) != 0) {
        return fail(system_error("Suppression de", shown, errno));
      }
      stack.pop_back();
      continue;
    }
    top.emptied = true;
    const std::string folder_path = top.path;
    Fd folder = open_beneath(located.folder.get(), folder_path, O_RDONLY | O_DIRECTORY);
    if (!folder) return fail(system_error("Suppression de", shown, errno));
    DIR* listing = ::fdopendir(::fcntl(folder.get(), F_DUPFD_CLOEXEC, 0));
    if (listing == nullptr) return fail(system_error("Suppression de", shown, errno));
    std::vector<std::string> subfolders;
    int code = 0;
    while (code == 0) {
      errno = 0;
      const dirent* entry = ::readdir(listing);
      if (entry == nullptr) {
        code = errno;
        break;
      }
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      // A link to a folder has its own type and so counts as a non-folder: the link is unlinked
      // and the content behind it is never entered.
      bool is_folder = entry->d_type == DT_DIR;
      if (entry->d_type == DT_UNKNOWN) {
        struct stat child {};
        is_folder = ::fstatat(folder.get(), name.c_str(), &child, AT_SYMLINK_NOFOLLOW) == 0 &&
                    S_ISDIR(child.st_mode);
      }
      if (is_folder) {
        subfolders.push_back(folder_path + "/" + name);
      } else if (::unlinkat(folder.get(), name.c_str(), 0) != 0) {
        // Saved first because `closedir` may change `errno`.
        code = errno;
        ::closedir(listing);
        return fail(system_error("Suppression de", shown / name, code));
      }
    }
    ::closedir(listing);
    if (code != 0) return fail(system_error("Suppression de", shown, code));
    // Pushed only after the listing is closed. Growing the vector may move its elements, so `top`
    // must not be used from here on.
    for (auto& path : subfolders) stack.push_back({std::move(path), false});
  }
  return {};
}

// Copies one file to a name that must be free; a taken target fails with EEXIST and keeps its
// content. The target's folder must already exist.
Result<void> copy_to_new_file(const fs::path& root, std::string_view source,
                              std::string_view target) {
  fs::path source_path;
  const auto input = VELTO_TRY(open_source(root, source, "Copie de", source_path));
  const auto output = VELTO_TRY(locate(root, target, "Copie vers"));
  if (int code = copy_into(input.get(), output.folder.get(), output.name)) {
    return fail(fmt::format("Copie de {} vers {} : {}", source_path.native(),
                            output.absolute.native(), errno_text(code)));
  }
  return {};
}

namespace {

// The names of the folder open as `folder` (O_PATH), lower-cased: a conflict name taken in
// another letter case here would clash again on the service, which ignores case, and get a
// second suffix. Empty when the folder cannot be listed (the exact name is still checked).
std::set<std::string> lowered_names(int folder) {
  std::set<std::string> names;
  // An `O_PATH` descriptor cannot be read, so the same folder is opened again through ".", which
  // cannot lead to another folder.
  const int listing_fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing_fd < 0) return names;
  DIR* listing = ::fdopendir(listing_fd);
  if (listing == nullptr) {
    ::close(listing_fd);
    return names;
  }
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.insert(detail::lower_utf8(name));
  }
  ::closedir(listing);
  return names;
}

}  // namespace

Result<fs::path> create_conflict_copy(const fs::path& root, std::string_view folder,
                                      std::string_view name, std::string_view source) {
  fs::path source_path;
  const auto input = VELTO_TRY(open_source(root, source, "Copie de", source_path));
  // Taken once, so that the candidates of one call share the same time and differ by the attempt
  // number alone.
  const auto now = std::chrono::system_clock::now();
  std::optional<std::set<std::string>> taken;
  for (int attempt = 1; attempt <= kConflictNameAttempts; ++attempt) {
    const std::string candidate = detail::numbered_conflict_copy_name(name, now, attempt);
    const auto output = VELTO_TRY(locate(root, child_of(folder, candidate), "Copie vers"));
    // Read at the first attempt, since the folder's descriptor comes with `output`, and then kept
    // for the other attempts. The set can become outdated, which is why EEXIST from the copy is
    // still handled.
    if (!taken) taken = lowered_names(output.folder.get());
    if (taken->contains(detail::lower_utf8(candidate))) continue;
    const int code = copy_into(input.get(), output.folder.get(), output.name);
    if (code == 0) return output.absolute;
    // EEXIST means that the name was taken after the listing, or that the listing was unavailable;
    // the next number is tried. Any other error would probably return with each name, so it ends
    // the search.
    if (code != EEXIST) {
      return fail(fmt::format("Copie de {} vers {} : {}", source_path.native(),
                              output.absolute.native(), errno_text(code)));
    }
  }
  return fail(fmt::format("Copie de {} : aucun nom de copie libre", source_path.native()));
}

// Renames the entry itself within its folder, so no content is copied, and returns its new path.
// Unlike the copy, it accepts any kind of entry, folders included.
Result<fs::path> move_to_conflict_name(const fs::path& root, std::string_view folder,
                                       std::string_view name) {
  const auto source = VELTO_TRY(locate(root, child_of(folder, name), "Renommage de"));
  const auto now = std::chrono::system_clock::now();
  // The source lies in the folder that will receive the new name, so its descriptor serves for the
  // listing before the first attempt.
  const std::set<std::string> taken = lowered_names(source.folder.get());
  for (int attempt = 1; attempt <= kConflictNameAttempts; ++attempt) {
    const std::string candidate = detail::numbered_conflict_copy_name(name, now, attempt);
    if (taken.contains(detail::lower_utf8(candidate))) continue;
    const auto target = VELTO_TRY(locate(root, child_of(folder, candidate), "Renommage vers"));
    if (::renameat2(source.folder.get(), source.name.c_str(), target.folder.get(),
                    target.name.c_str(), RENAME_NOREPLACE) == 0) {
      return target.absolute;
    }
    if (errno != EEXIST) {
      return fail(fmt::format("Renommage de {} en {} : {}", source.absolute.native(),
                              target.absolute.native(), errno_text(errno)));
    }
  }
  return fail(fmt::format("Renommage de {} : aucun nom de copie libre", source.absolute.native()));
}

}  // namespace velto::sync
