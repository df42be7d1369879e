#include "folder_scan.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "drive-core/base/unique_fd.h"
#include "entry_state.h"
#include "stand_in_files.h"
#include "system_error.h"
#include "tree_transfer.h"

namespace velto::cloudfiles::detail {
namespace {

// Whether the regular file open as `fd` holds any data block.
bool holds_data(int fd) {
  UniqueFd readable(::open(descriptor_path(fd).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!readable) return true;  // cannot tell: freeing is tried and does no harm
  return ::lseek(readable.get(), 0, SEEK_DATA) >= 0;
}

// Whether every byte of the regular file open as `fd` lies in a data block: what a program
// wrote anew (opened with O_TRUNC, or made empty) holds no hole, while a placeholder holds no
// data and a write into part of one leaves the rest of it a hole.
bool written_whole(int fd, off_t size) {
  if (size == 0) return true;
  UniqueFd readable(::open(descriptor_path(fd).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!readable) return false;
  return ::lseek(readable.get(), 0, SEEK_HOLE) >= size;
}

// Whether a file that holds no hole may still be a program's write into part of a placeholder.
// A file within one block has that block filled by any write, and the placeholder's bytes the
// program did not write read as zeros: only without a zero byte is it surely written whole. A
// rewrite that holds a zero byte is then kept beside the item as well: nothing is lost.
bool may_hold_unwritten_bytes(int fd, const struct stat& st) {
  const off_t block = st.st_blksize > 0 ? st.st_blksize : 4096;
  if (st.st_size == 0 || st.st_size > block) return false;
  UniqueFd readable(::open(descriptor_path(fd).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!readable) return true;
  std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n =
        ::pread(readable.get(), bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;
    got += static_cast<std::size_t>(n);
  }
  return bytes.find('\0') != std::string::npos;
}

// A dehydrated placeholder: what a fetch interrupted by a killed program wrote is freed. A file
// a program wrote anew under its name while nothing served it (a connection killed, then the
// placeholder opened and rewritten) is that item's new content: it stays under its name and
// identity, hydrated and not in sync, so that the provider sends it as a local change of the
// item and applies its conflict rule (moved aside, the item would be in two files, both sent).
// A program's write into part of it, or what may be one, keeps its content under a free name
// beside it, as a plain file, and the name is left free (the provider makes the placeholder
// again, it knows the item): the rest is the placeholder's holes, never the item's content to
// send.
using Namer = std::function<std::string(std::string_view)>;

void take_up_dehydrated(int folder, const std::string& name, int entry_fd, const struct stat& st,
                        EntryState state, const Namer& namer) {
  const auto entry = EntryRef::path_descriptor(entry_fd);
  // Only another size or last-write time tells a program's own file: a rename, or a copy of
  // the placeholder as it was, changes the change time alone, and must not make its zeros a
  // file of the user's.
  // Without data a changed file holds nothing of anyone's (its times were changed, or it was
  // made sparse): it stays the placeholder it is.
  const bool data = holds_data(entry_fd);
  const RecordMatch match = compare_record(entry, st);
  if (match == RecordMatch::ContentChanged) {
    // Also after a fetch that was under way: whole, the file is a program's rewrite, or the
    // fetch's every block with its end unrecorded; either is kept (the latter is only sent
    // again), never freed.
    const bool whole = written_whole(entry_fd, st.st_size);
    if (whole && !may_hold_unwritten_bytes(entry_fd, st)) {
      state.hydrated = true;
      state.in_sync = false;
      state.fetching = false;
      write_state(entry, state);
      return;
    }
    // A fetch's partial blocks are freed below; what may be a program's is kept.
    if (data && (!state.fetching || whole)) {
      const std::string kept = kept_copy_name(folder, name, namer);
      if (::renameat2(folder, name.c_str(), folder, kept.c_str(), RENAME_NOREPLACE) != 0) return;
      strip_state(entry);
      return;
    }
  }
  if (data) {
    UniqueFd writable = reopen_writable(entry_fd);
    if (!writable || free_content(writable.get()) != 0) return;
  }
  state.fetching = false;
  // Renamed or moved meanwhile (the change time alone moved): the provider decides where the
  // item now is, so the placeholder is not in sync until it did.
  if (match == RecordMatch::ChangedLater) state.in_sync = false;
  write_state(entry, state);
}

// Whether a program renamed or moved the link since it was made: a rename changes a link's
// change time, and nothing but the layer sets its last-write time, at the link's making. The
// layer's own rename of the link into its place follows its making within a clock tick or two
// (the kernel's file times advance by ticks of 4 to 10 ms); taking it for a program's rename
// costs only a look at where the item is.
bool renamed_since_made(const struct stat& link) {
  constexpr std::int64_t kSlackNs = 20'000'000;
  return nanoseconds_of(link.st_ctim) - nanoseconds_of(link.st_mtim) > kSlackNs;
}

// The side files of the identity store that entries refer to, and whether every entry was
// looked at: only then may the others go.
struct SideFiles {
  std::unordered_set<std::string> referenced;
  bool complete = true;
};

// What the walk needs besides the folder: the namer of kept copies, where the links of
// cloud-only files lead, and the side files found.
struct Walk {
  const Namer& namer;
  std::string_view stand_in;
  const IdentityStore& identities;
  SideFiles& side_files;
};

// Notes the side file the entry's identity lies in, if any. An attribute that cannot be read
// leaves the walk incomplete: it might refer to one.
void note_side_file(const EntryRef& entry, const Walk& walk) {
  if (entry.get_attribute(kStateAttribute, nullptr, 0) < 0) {
    if (errno != ENODATA && errno != ENOTSUP) walk.side_files.complete = false;
    return;
  }
  if (auto name = walk.identities.side_file_of(entry)) walk.side_files.referenced.insert(*name);
}

void take_up_folder(int folder_fd, const Walk& walk);

void take_up_entry(int folder, const std::string& name, const Walk& walk) {
  const Namer& namer = walk.namer;
  struct stat st {};
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    walk.side_files.complete = false;
    return;
  }
  if (is_copy_temporary_name(name)) {
    if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) {
      // What an interrupted copy or placeholder creation left; never a user's (see
      // tree_transfer.h).
      ::unlinkat(folder, name.c_str(), 0);
      return;
    }
  }
  if (S_ISDIR(st.st_mode)) {
    UniqueFd sub(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) {
      walk.side_files.complete = false;
      return;
    }
    note_side_file(EntryRef::descriptor(sub.get()), walk);
    take_up_folder(sub.get(), walk);
    return;
  }
  if (S_ISLNK(st.st_mode)) {
    // A cloud-only file, as the end of the last connection left it: its placeholder again.
    if (auto record = read_stand_in(folder, name, walk.stand_in)) {
      if (record->side_file) walk.side_files.referenced.insert(*record->side_file);
      if (renamed_since_made(st)) record->in_sync = false;
      if (replace_by_placeholder(folder, name, *record, walk.identities) == 0) {
        // An identity too large for the attribute goes to a new side file there.
        UniqueFd made(::openat(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (made) {
          note_side_file(EntryRef::path_descriptor(made.get()), walk);
        } else {
          walk.side_files.complete = false;
        }
      }
    }
    return;
  }
  // FIFOs, sockets and devices are not opened, not even to read their attributes: opening a
  // FIFO would wait for a writer.
  if (!S_ISREG(st.st_mode)) return;
  UniqueFd entry_fd(::openat(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!entry_fd) {
    walk.side_files.complete = false;
    return;
  }
  const auto entry = EntryRef::path_descriptor(entry_fd.get());
  note_side_file(entry, walk);
  EntryState state = read_state(entry);
  if (!state.placeholder) return;
  if (!state.hydrated) {
    take_up_dehydrated(folder, name, entry_fd.get(), st, state, namer);
    return;
  }
  if (!state.in_sync) return;
  switch (compare_record(entry, st)) {
    case RecordMatch::Same:
      return;
    case RecordMatch::None:
      // Written before records were kept (a store moved back into its folder): nothing to
      // compare with but what the layer recorded as in sync. From now on it is recorded.
      seal_record(entry);
      return;
    case RecordMatch::ContentChanged:
    case RecordMatch::ChangedLater:
      state.in_sync = false;
      write_state(entry, state);
      return;
  }
}

void take_up_folder(int folder_fd, const Walk& walk) {
  std::vector<std::string> names;
  if (folder_names(folder_fd, &names) != 0) {
    walk.side_files.complete = false;
    return;
  }
  for (const auto& name : names) take_up_entry(folder_fd, name, walk);
}

}  // namespace

Result<void> take_up_changes(int folder_fd, const std::string& text, const Namer& namer,
                             std::string_view stand_in, const IdentityStore& identities) {
  SideFiles side_files;
  const Walk walk{namer, stand_in, identities, side_files};
  UniqueFd folder(::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return fail(system_error(fmt::format("Lecture de {}", text), errno));
  std::vector<std::string> names;
  if (int code = folder_names(folder.get(), &names)) {
    return fail(system_error(fmt::format("Lecture de {}", text), code));
  }
  note_side_file(EntryRef::descriptor(folder.get()), walk);
  for (const auto& name : names) take_up_entry(folder.get(), name, walk);
  if (side_files.complete) identities.drop_side_files_but(side_files.referenced);
  return {};
}

}  // namespace velto::cloudfiles::detail
