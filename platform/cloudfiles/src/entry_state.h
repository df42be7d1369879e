// The placeholder state of one backing-store entry, kept in its extended attributes.
//
// One attribute of our own, user.cfs, never shown through the mount; its format is in
// platform/cloudfiles/state_attribute.h. A short attribute fits in the inode itself on ext4
// (about 4,000 bytes per inode for all attributes), so a dehydrated placeholder uses no disk
// block at all. An entry without the attribute, or whose flags say so, is a plain entry.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_set>

#include "drive-core/base/bytes.h"
#include "drive-core/base/error.h"
#include "drive-core/base/unique_fd.h"
#include "platform/cloudfiles/placeholder.h"

namespace velto::cloudfiles::detail {

inline constexpr const char* kStateAttribute = "user.cfs";

// Our attribute, and the names beside it that the layer keeps for itself.
inline bool is_internal_attribute(std::string_view name) {
  return name == "user.cfs" || name.starts_with("user.cfs.");
}

struct EntryState {
  bool placeholder = false;
  bool in_sync = false;
  bool hydrated = true;
  PinState pin = PinState::Unspecified;
  // A dehydrated file whose fetch has begun writing into it: what it holds was written by the
  // layer, and goes again if the fetch never ends (a killed program).
  bool fetching = false;

  friend bool operator==(const EntryState&, const EntryState&) = default;
};

// A file time in nanoseconds since 1970.
inline std::int64_t nanoseconds_of(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// The path through which the system reaches what `fd` has open, O_PATH descriptors included.
inline std::string descriptor_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// One backing entry, reached in one of three ways; attribute calls pick the matching system
// call: a regular descriptor (f*xattr), an O_PATH descriptor (*xattr on /proc/self/fd/N, which
// reaches the entry itself, symbolic links included), or a path (l*xattr, links not followed).
class EntryRef {
 public:
  static EntryRef descriptor(int fd) { return EntryRef(Mode::Descriptor, fd, {}); }
  static EntryRef path_descriptor(int fd) {
    return EntryRef(Mode::PathDescriptor, fd, descriptor_path(fd));
  }
  static EntryRef path(std::string path) { return EntryRef(Mode::Path, -1, std::move(path)); }

  // Raw attribute calls: the system call's result, errno set on failure.
  ssize_t get_attribute(const char* name, void* value, std::size_t size) const;
  int set_attribute(const char* name, const void* value, std::size_t size, int flags) const;
  int remove_attribute(const char* name) const;
  ssize_t list_attributes(char* list, std::size_t size) const;
  // fstat, or lstat for a path. The system call's result, errno set on failure.
  int stat(struct stat* st) const;

 private:
  enum class Mode { Descriptor, PathDescriptor, Path };
  EntryRef(Mode mode, int fd, std::string path) : mode_(mode), fd_(fd), path_(std::move(path)) {}
  Mode mode_;
  int fd_;
  std::string path_;
};

// The state; a plain default when the attribute is missing or unreadable as a state.
EntryState read_state(const EntryRef& entry);
// 0, or the errno of the failed write. Writes the file's record as well.
int write_state(const EntryRef& entry, const EntryState& state);
// The state and identity of an entry the layer has just created, which has no attribute yet,
// written in one go without reading any first (and the file's record). 0, or the errno of the
// failed write: ENOSPC or E2BIG when the identity does not fit in the attribute, which then
// has to go through IdentityStore::write.
int write_new_entry_state(const EntryRef& entry, ByteView identity, const EntryState& state);
// The same with the identity in the identity store's side file `side_file` (its name).
int write_new_entry_state_in_side_file(const EntryRef& entry, std::string_view side_file,
                                       const EntryState& state);

// Whether a regular file is as the layer last left it, by its record: same size and last-write
// time, and no change since. None for an entry without our attribute, or with one written
// before records were kept.
enum class RecordMatch {
  None,
  Same,
  ContentChanged,  // another size or last-write time
  ChangedLater,    // same size and last-write time, but changed since (content, or only
                   // its name or attributes: a rename changes the change time as well)
};
RecordMatch compare_record(const EntryRef& entry, const struct stat& st);
// Records the file as it is now, after a change of the layer's own (a rename, new times); an
// entry without our attribute is left as it is. 0 or an errno.
int seal_record(const EntryRef& entry);
// Removes our attribute (state and identity), leaving a plain entry. Side files are the
// identity store's business (IdentityStore::forget).
void strip_state(const EntryRef& entry);

// A read-write descriptor of the regular file open as `fd` (any access mode, O_PATH included).
// A file without write permission for its owner gets it for the time of the open: the layer
// fills and frees read-only files too. Invalid, errno set, on failure.
UniqueFd reopen_writable(int fd);

// Frees the content of the regular file open (read-write) as `fd`, keeping its size and times.
// 0 or an errno.
int free_content(int fd);

// Takes the content of the hydrated placeholder `entry` (open read-write as `writable`) off
// this computer, leaving it in `state` with its content not here. The attribute says so before
// the first block goes: a kill between the two leaves blocks the next connect frees, never a
// placeholder that claims its content while it reads as zeros (which the next start would
// take for a program's edit and send). 0 or an errno; on an error the entry may be left
// without its content, as its attribute says.
int dehydrate_content(const EntryRef& entry, int writable, EntryState state);

// Where identities too large for an attribute live, one file per identity.
class IdentityStore {
 public:
  explicit IdentityStore(std::filesystem::path folder) : folder_(std::move(folder)) {}

  [[nodiscard]] const std::filesystem::path& folder() const { return folder_; }

  // The identity bytes (empty when none was stored).
  [[nodiscard]] Bytes read(const EntryRef& entry) const;
  // Stores `identity`, replacing (and cleaning up) an earlier one. 0, or an errno.
  int write(const EntryRef& entry, ByteView identity) const;
  // Deletes the side file of the entry's identity, if it has one (before the entry goes).
  void forget(const EntryRef& entry) const;
  // Where the identity of the entry lies when not in its attribute: the side file's name.
  [[nodiscard]] std::optional<std::string> side_file_of(const EntryRef& entry) const {
    return side_file_name(entry);
  }
  // Stores `identity` in a new side file, for an entry that cannot hold attributes (a cloud-only
  // file's link). Its name, or none (errno set).
  [[nodiscard]] std::optional<std::string> write_side_file(ByteView identity) const;
  // Removes the side files whose names are not in `referenced`: what was left when the entry
  // that referred to it went while nothing served the folder (a link removed by a program).
  void drop_side_files_but(const std::unordered_set<std::string>& referenced) const;

 private:
  [[nodiscard]] std::optional<std::string> side_file_name(const EntryRef& entry) const;
  std::filesystem::path folder_;
};

}  // namespace velto::cloudfiles::detail
