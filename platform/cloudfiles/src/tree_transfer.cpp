#include "tree_transfer.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "drive-core/base/unique_fd.h"
#include "entry_state.h"
#include "stand_in_files.h"
#include "system_error.h"

namespace velto::cloudfiles::detail {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kCopyBuffer = std::size_t{1} << 20;

// A folder being walked: its descriptor, and its path for messages only (it may be longer than
// a path the system accepts).
struct Folder {
  UniqueFd fd;
  std::string text;

  [[nodiscard]] std::string child(std::string_view name) const {
    return fmt::format("{}/{}", text, name);
  }
};

UniqueFd open_folder(int parent, const char* name) {
  return UniqueFd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The names in `folder` (without "." and ".."); 0 or an errno.
int list_names(const Folder& folder, std::vector<std::string>* names) {
  // A description of its own, so that reading it moves no offset shared with `folder.fd`.
  const int fd = ::openat(folder.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int code = errno;
    ::close(fd);
    return code;
  }
  int code = 0;
  for (;;) {
    errno = 0;
    const dirent* d = ::readdir(dir);
    if (d == nullptr) {
      code = errno;
      break;
    }
    const std::string_view name(d->d_name);
    if (name != "." && name != "..") names->emplace_back(name);
  }
  ::closedir(dir);
  return code;
}

bool exists_at(int folder_fd, const std::string& name) {
  struct stat st {};
  return ::fstatat(folder_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

std::unexpected<Error> copy_failure(const std::string& path, std::string_view cause) {
  return fail(fmt::format("Copie de {} : {}", path, cause));
}

std::unexpected<Error> move_failure(const std::string& path, int code) {
  return fail(system_error(fmt::format("Déplacement de {}", path), code));
}

// Writes all of `data` at the current offset of `fd`; 0 or an errno.
int write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

// Copies `source` from `*copied` to its end into `target`, whose offset is at `*copied` too;
// 0 or an errno. copy_file_range first; plain reads and writes where it is refused (between
// file systems of different kinds, for one).
int copy_content(int source, int target, std::uint64_t* copied) {
  bool ranges = true;
  std::vector<char> buffer;
  for (;;) {
    if (ranges) {
      const ssize_t n = ::copy_file_range(source, nullptr, target, nullptr, kCopyBuffer, 0);
      if (n > 0) {
        *copied += static_cast<std::uint64_t>(n);
        continue;
      }
      if (n == 0) return 0;
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != EINVAL && errno != EOPNOTSUPP && errno != ENOSYS &&
          errno != EPERM) {
        return errno;
      }
      // Nothing was copied by the refused call: both offsets are still at `*copied`.
      ranges = false;
      buffer.resize(kCopyBuffer);
    }
    const ssize_t n = ::read(source, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    if (int code = write_all(target, buffer.data(), static_cast<std::size_t>(n))) return code;
    *copied += static_cast<std::uint64_t>(n);
  }
}

// Gives `target` the layer's attribute of `source` (both open descriptors), if it has one;
// 0 or an errno.
int copy_state(int source, int target) {
  std::vector<char> raw(64 * 1024);
  const ssize_t n = ::fgetxattr(source, kStateAttribute, raw.data(), raw.size());
  if (n < 0) return errno == ENODATA || errno == ENOTSUP ? 0 : errno;
  if (::fsetxattr(target, kStateAttribute, raw.data(), static_cast<std::size_t>(n), 0) != 0) {
    return errno;
  }
  return 0;
}

// Copies the regular file `name` of `from` into `into` as `to`, through a temporary of `into`
// renamed into place once the copy is whole and synced. The source is not touched.
Result<void> copy_file(const Folder& from, const std::string& name, const Folder& into,
                       const std::string& to) {
  const std::string path = from.child(name);
  UniqueFd source(::openat(from.fd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!source || ::fstat(source.get(), &st) != 0) return copy_failure(path, errno_text(errno));
  const std::string temp = copy_temporary_name();
  UniqueFd target(
      ::openat(into.fd.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!target) return copy_failure(path, errno_text(errno));
  const auto abandon = [&](std::string cause) {
    target.reset();
    ::unlinkat(into.fd.get(), temp.c_str(), 0);
    return copy_failure(path, cause);
  };
  const auto expected = static_cast<std::uint64_t>(st.st_size);
  const EntryState state = read_state(EntryRef::descriptor(source.get()));
  std::uint64_t copied = 0;
  if (state.placeholder && !state.hydrated) {
    // Nothing of a dehydrated placeholder's content is here to copy: it keeps its size only.
    if (::ftruncate(target.get(), static_cast<off_t>(expected)) != 0) {
      return abandon(errno_text(errno));
    }
    copied = expected;
  } else if (int code = copy_content(source.get(), target.get(), &copied)) {
    return abandon(errno_text(code));
  }
  struct stat written {};
  if (::fstat(target.get(), &written) != 0) return abandon(errno_text(errno));
  if (copied != expected || static_cast<std::uint64_t>(written.st_size) != expected) {
    return abandon(fmt::format("copie incomplète ({} octets sur {})", written.st_size, expected));
  }
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (int code = copy_state(source.get(), target.get())) return abandon(errno_text(code));
  if (::fchmod(target.get(), st.st_mode & 07777) != 0 || ::futimens(target.get(), times) != 0 ||
      ::fsync(target.get()) != 0) {
    return abandon(errno_text(errno));
  }
  if (::close(target.release()) != 0) return abandon(errno_text(errno));
  if (::renameat2(into.fd.get(), temp.c_str(), into.fd.get(), to.c_str(), RENAME_NOREPLACE) != 0) {
    return abandon(errno_text(errno));
  }
  ::fsync(into.fd.get());
  return {};
}

// A symbolic link, made under a temporary name and renamed into place.
Result<void> copy_link(const Folder& from, const std::string& name, const Folder& into,
                       const std::string& to) {
  const std::string path = from.child(name);
  std::vector<char> link(PATH_MAX + 1);
  const ssize_t n = ::readlinkat(from.fd.get(), name.c_str(), link.data(), link.size() - 1);
  if (n < 0) return copy_failure(path, errno_text(errno));
  link[static_cast<std::size_t>(n)] = '\0';
  const std::string temp = copy_temporary_name();
  if (::symlinkat(link.data(), into.fd.get(), temp.c_str()) != 0) {
    return copy_failure(path, errno_text(errno));
  }
  if (::renameat2(into.fd.get(), temp.c_str(), into.fd.get(), to.c_str(), RENAME_NOREPLACE) != 0) {
    const int code = errno;
    ::unlinkat(into.fd.get(), temp.c_str(), 0);
    return copy_failure(path, errno_text(code));
  }
  return {};
}

Result<void> move_entries_at(const Folder& from, const Folder& into);

// A moved file's change time is the move's: its record is written again, or the next connect
// would take it for a file changed meanwhile.
void seal_moved(const Folder& into, const std::string& name) {
  UniqueFd entry(::openat(into.fd.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!entry || ::fstat(entry.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  seal_record(EntryRef::path_descriptor(entry.get()));
}

// Moves the entry `name` of `from` to the free name `to` of `into`.
Result<void> move_one(const Folder& from, const std::string& name, const Folder& into,
                      const std::string& to) {
  if (::renameat2(from.fd.get(), name.c_str(), into.fd.get(), to.c_str(), RENAME_NOREPLACE) == 0) {
    seal_moved(into, to);
    return {};
  }
  if (errno != EXDEV) return move_failure(from.child(name), errno);

  struct stat st {};
  if (::fstatat(from.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return move_failure(from.child(name), errno);
  }
  if (S_ISREG(st.st_mode)) {
    VELTO_TRY(copy_file(from, name, into, to));
  } else if (S_ISLNK(st.st_mode)) {
    VELTO_TRY(copy_link(from, name, into, to));
  } else if (S_ISDIR(st.st_mode)) {
    // The folder takes its name at once; its entries follow one by one. An interrupted move
    // leaves both folders, each holding whole entries, and the next move merges them.
    if (::mkdirat(into.fd.get(), to.c_str(), 0700) != 0) {
      return copy_failure(from.child(name), errno_text(errno));
    }
    Folder source{open_folder(from.fd.get(), name.c_str()), from.child(name)};
    Folder target{open_folder(into.fd.get(), to.c_str()), into.child(to)};
    if (!source.fd || !target.fd) return copy_failure(from.child(name), errno_text(errno));
    VELTO_TRY(move_entries_at(source, target));
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    copy_state(source.fd.get(), target.fd.get());
    ::fchmod(target.fd.get(), st.st_mode & 07777);
    ::futimens(target.fd.get(), times);
    ::fsync(target.fd.get());
    if (::unlinkat(from.fd.get(), name.c_str(), AT_REMOVEDIR) != 0) {
      return move_failure(from.child(name), errno);
    }
    return {};
  } else if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
    // Made anew, as it was: such an entry holds nothing of its own.
    if (::mknodat(into.fd.get(), to.c_str(), st.st_mode, 0) != 0) {
      return copy_failure(from.child(name), errno_text(errno));
    }
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ::utimensat(into.fd.get(), to.c_str(), times, AT_SYMLINK_NOFOLLOW);
  } else {
    return copy_failure(from.child(name), errno_text(EOPNOTSUPP));
  }
  seal_moved(into, to);
  if (::unlinkat(from.fd.get(), name.c_str(), 0) != 0) {
    return move_failure(from.child(name), errno);
  }
  return {};
}

// Removes the temporaries of interrupted copies from `folder`; the other names stay in `names`.
void drop_temporaries(const Folder& folder, std::vector<std::string>* names) {
  std::erase_if(*names, [&](const std::string& name) {
    if (!is_copy_temporary_name(name)) return false;
    struct stat st {};
    if (::fstatat(folder.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return true;
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return false;  // never made by a copy
    ::unlinkat(folder.fd.get(), name.c_str(), 0);
    return true;
  });
}

Result<void> move_entries_at(const Folder& from, const Folder& into) {
  std::vector<std::string> names;
  if (int code = list_names(from, &names)) return move_failure(from.text, code);
  drop_temporaries(from, &names);
  std::vector<std::string> targets;
  if (list_names(into, &targets) == 0) drop_temporaries(into, &targets);

  for (const auto& name : names) {
    struct stat source {};
    struct stat target {};
    if (::fstatat(from.fd.get(), name.c_str(), &source, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone meanwhile
      return move_failure(from.child(name), errno);
    }
    if (::fstatat(into.fd.get(), name.c_str(), &target, AT_SYMLINK_NOFOLLOW) != 0) {
      VELTO_TRY(move_one(from, name, into, name));
    } else if (S_ISDIR(source.st_mode) && S_ISDIR(target.st_mode)) {
      Folder sub_from{open_folder(from.fd.get(), name.c_str()), from.child(name)};
      Folder sub_into{open_folder(into.fd.get(), name.c_str()), into.child(name)};
      if (!sub_from.fd || !sub_into.fd) return move_failure(from.child(name), errno);
      VELTO_TRY(move_entries_at(sub_from, sub_into));
      ::unlinkat(from.fd.get(), name.c_str(), AT_REMOVEDIR);
    } else {
      // What the store holds keeps its name, which the provider knows; the entry made in the
      // folder meanwhile goes to a free name beside it.
      const std::string aside = free_name(into.fd.get(), name);
      if (::renameat2(into.fd.get(), name.c_str(), into.fd.get(), aside.c_str(),
                      RENAME_NOREPLACE) != 0) {
        return move_failure(into.child(name), errno);
      }
      VELTO_TRY(move_one(from, name, into, name));
    }
  }
  return {};
}

void make_plain_at(const Folder& folder, bool drop_dehydrated, std::string_view stand_in) {
  std::vector<std::string> names;
  if (list_names(folder, &names) != 0) return;
  for (const auto& name : names) {
    UniqueFd entry_fd(::openat(folder.fd.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!entry_fd || ::fstat(entry_fd.get(), &st) != 0) continue;
    if (is_copy_temporary_name(name) && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) {
      ::unlinkat(folder.fd.get(), name.c_str(), 0);  // left by an interrupted copy or creation
      continue;
    }
    if (drop_dehydrated && S_ISLNK(st.st_mode) && !stand_in.empty() &&
        read_stand_in(folder.fd.get(), name, stand_in)) {
      ::unlinkat(folder.fd.get(), name.c_str(), 0);  // a cloud-only file
      continue;
    }
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) continue;
    const auto entry = EntryRef::path_descriptor(entry_fd.get());
    const EntryState state = read_state(entry);
    if (drop_dehydrated && S_ISREG(st.st_mode) && state.placeholder && !state.hydrated) {
      ::unlinkat(folder.fd.get(), name.c_str(), 0);
      continue;
    }
    strip_state(entry);
    if (S_ISDIR(st.st_mode)) {
      const Folder sub{open_folder(folder.fd.get(), name.c_str()), folder.child(name)};
      if (sub.fd) make_plain_at(sub, drop_dehydrated, stand_in);
    }
  }
}

}  // namespace

int folder_names(int folder_fd, std::vector<std::string>* names) {
  const Folder folder{UniqueFd(::dup(folder_fd)), {}};
  if (!folder.fd) return errno;
  return list_names(folder, names);
}

bool is_copy_temporary_name(std::string_view name) {
  if (!name.starts_with(kCopyPrefix)) return false;
  const std::string_view suffix = name.substr(kCopyPrefix.size());
  return suffix.size() == 16 && std::ranges::all_of(suffix, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::string copy_temporary_name() {
  std::array<std::uint8_t, 8> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  return fmt::format("{}{:02x}", kCopyPrefix, fmt::join(bytes, ""));
}

std::string free_name(int folder_fd, const std::string& name) {
  auto dot = name.rfind('.');
  std::string stem = name, extension;
  if (dot != std::string::npos && dot != 0) {
    stem = name.substr(0, dot);
    extension = name.substr(dot);
  }
  for (unsigned n = 2;; ++n) {
    std::string candidate = fmt::format("{} ({}){}", stem, n, extension);
    if (!exists_at(folder_fd, candidate)) return candidate;
  }
}

Result<void> move_entries(const fs::path& from, const fs::path& into) {
  Folder source{open_folder(AT_FDCWD, from.c_str()), from.native()};
  if (!source.fd) {
    if (errno == ENOENT) return {};  // nothing there, nothing to move
    return move_failure(from.native(), errno);
  }
  Folder target{open_folder(AT_FDCWD, into.c_str()), into.native()};
  if (!target.fd) return move_failure(into.native(), errno);
  return move_entries_at(source, target);
}

Result<void> move_back_legacy_store(const fs::path& store, const fs::path& root) {
  struct stat st {};
  if (::lstat(store.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return move_failure(store.native(), errno);
  }
  VELTO_TRY(move_entries(store, root));
  // Whole entries only were moved; what is left are folders emptied on the way.
  std::error_code ec;
  fs::remove_all(store, ec);
  if (ec) return move_failure(store.native(), ec.value());
  return {};
}

void make_plain(const fs::path& folder, bool drop_dehydrated, std::string_view stand_in) {
  const Folder top{open_folder(AT_FDCWD, folder.c_str()), folder.native()};
  if (top.fd) make_plain_at(top, drop_dehydrated, stand_in);
}

std::string kept_copy_name(int folder_fd, const std::string& name,
                           const std::function<std::string(std::string_view)>& namer) {
  if (!namer) return free_name(folder_fd, name);
  const std::string given = namer(name);
  // Only a name of this very folder will do.
  if (given.empty() || given.size() > NAME_MAX || given == name || given == "." || given == ".." ||
      given.find_first_of(std::string_view("/\0", 2)) != std::string::npos ||
      is_copy_temporary_name(given)) {
    return free_name(folder_fd, name);
  }
  return exists_at(folder_fd, given) ? free_name(folder_fd, given) : given;
}

}  // namespace velto::cloudfiles::detail
