#include "platform/cloudfiles/placeholder.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <mutex>
#include <shared_mutex>

#include "entry_state.h"
#include "mount.h"
#include "normal_path.h"
#include "system_error.h"
#include "tree_transfer.h"
#include "watcher_hooks.h"

namespace velto::cloudfiles {
namespace fs = std::filesystem;
using detail::ContentNeed;
using detail::EntryKey;
using detail::EntryRef;
using detail::EntryState;
using detail::Hydration;

namespace {

// The largest time whose count of 100-ns steps since 1601 stays within 2^63 - 1.
constexpr UnixSeconds kLatestTime =
    (static_cast<UnixSeconds>(LLONG_MAX) - 116'444'736'000'000'000ULL) / 10'000'000ULL;

// `time`, or `unchanged` when it lies beyond the platform's range.
struct timespec time_or(UnixSeconds time, struct timespec unchanged) {
  if (time > kLatestTime) return unchanged;
  struct timespec t {};
  t.tv_sec = static_cast<time_t>(time);
  return t;
}

constexpr struct timespec kOmit = {0, UTIME_OMIT};

// A path of a connected root, resolved to its mount and its place in the store.
struct Located {
  std::shared_ptr<detail::Mount> mount;
  std::string rel;
};

std::string shown(const fs::path& path) { return path.native(); }

// "Mise à jour de {} : {}" and its siblings.
auto failure_of(std::string_view operation, const fs::path& path) {
  return [operation, &path](std::string_view why) {
    return fail(fmt::format("{} de {} : {}", operation, shown(path), why));
  };
}

Result<Located> locate(const fs::path& path, std::string_view operation) {
  const auto refuse = failure_of(operation, path);
  if (path.native().find('\0') != std::string::npos) return refuse("caractère NUL dans le chemin");
  if (!path.is_absolute()) return refuse("chemin relatif");
  Located located;
  located.mount = detail::mount_for(detail::normal_path(path), &located.rel);
  if (!located.mount) return refuse("aucune racine de synchronisation connectée ne le contient");
  return located;
}

// Opens `rel` below the store without leaving it: ".." and symbolic links that lead outside
// are refused. The last component is followed only with `follow_last`.
UniqueFd open_beneath(const detail::Mount& mount, const std::string& rel, int flags,
                      bool follow_last = false) {
  return detail::open_beneath(mount.store_fd(), rel, flags, follow_last);
}

// An existing entry of a connected root, opened O_PATH.
struct Opened {
  Located at;
  UniqueFd fd;
  struct stat st {};

  [[nodiscard]] EntryRef entry() const { return EntryRef::path_descriptor(fd.get()); }
  [[nodiscard]] EntryKey key() const { return detail::key_of(st); }
  [[nodiscard]] bool is_file() const { return S_ISREG(st.st_mode); }
  [[nodiscard]] bool is_folder() const { return S_ISDIR(st.st_mode); }
};

Result<Opened> open_entry(const fs::path& path) {
  Opened opened;
  opened.at = VELTO_TRY(locate(path, "Ouverture"));
  opened.fd = open_beneath(*opened.at.mount, opened.at.rel, O_PATH);
  if (!opened.fd || ::fstat(opened.fd.get(), &opened.st) != 0) {
    return fail(detail::system_error(fmt::format("Ouverture de {}", shown(path)), errno));
  }
  return opened;
}

Result<void> check_identity(ByteView identity, const auto& refuse) {
  if (identity.size() > kMaxIdentitySize) {
    return refuse(fmt::format("identité trop longue ({} octets, 4 096 au plus)", identity.size()));
  }
  return {};
}

// A placeholder whose identity has just been replaced, still under its content lock.
struct Reidentified {
  Opened opened;
  std::unique_lock<std::shared_mutex> content;
  EntryState state;
};

constexpr std::string_view kLocalEdits = "le fichier a des modifications locales non envoyées";
constexpr std::string_view kOpenForWriting = "le fichier est ouvert en écriture";
// How long a change waits for the release of handles whose program closed them already.
constexpr std::chrono::milliseconds kClosingWriterPatience{250};

// True for a file whose content here differs from the provider's: freeing it would lose edits.
bool has_local_edits(const Opened& opened, const EntryState& state) {
  return opened.is_file() && state.placeholder && state.hydrated && !state.in_sync;
}

// Why the content of the file must stay where it is, if it must: edits never sent, or a program
// that may still write into it. The caller holds the file's content lock.
std::optional<std::string_view> local_content(const Opened& opened, const EntryState& state) {
  if (has_local_edits(opened, state)) return kLocalEdits;
  if (opened.is_file() && state.placeholder && state.hydrated &&
      !opened.at.mount->writers_gone_within(opened.key(), kClosingWriterPatience)) {
    return kOpenForWriting;
  }
  return std::nullopt;
}

// The refusal "{operation} de {path} : {why}" of a change that would lose local content.
std::unexpected<Error> keeps_local_content(std::string_view operation, const fs::path& path,
                                           std::string_view why) {
  return fail(Error(HoldsLocalContent{fmt::format("{} de {} : {}", operation, shown(path), why)}));
}

// Opens the placeholder at `path` to be given the new `identity`, under its content lock;
// refused on a plain entry, and when `refusal` (given the entry and its state, under the lock)
// names a reason to keep its local content (`HoldsLocalContent`, as `operation` of `path`).
Result<Reidentified> open_to_reidentify(const fs::path& path, ByteView identity,
                                        std::string_view operation, const auto& refuse,
                                        const auto& refusal) {
  VELTO_TRY(check_identity(identity, refuse));
  Reidentified done;
  done.opened = VELTO_TRY(open_entry(path));
  done.content = std::unique_lock(done.opened.at.mount->content_locks().of(done.opened.key()));
  done.state = detail::read_state(done.opened.entry());
  if (!done.state.placeholder) return refuse("ce n'est pas un fantôme");
  if (std::optional<std::string_view> why = refusal(done.opened, done.state)) {
    return keeps_local_content(operation, path, *why);
  }
  return done;
}

Result<void> write_identity(const Opened& opened, ByteView identity, const auto& refuse) {
  if (int code = opened.at.mount->identities().write(opened.entry(), identity)) {
    return refuse(detail::errno_text(code));
  }
  return {};
}

std::chrono::system_clock::time_point last_write_of(const struct stat& st) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// Whether the file open as `opened` still is what was sent. Read again, under the content lock
// the caller holds: the stat taken when it was opened may be older than a write since.
bool holds_expected(const Opened& opened, const std::optional<ExpectedContent>& expected) {
  if (!expected || !opened.is_file()) return true;
  struct stat now {};
  if (::fstat(opened.fd.get(), &now) != 0) return false;
  return static_cast<std::uint64_t>(now.st_size) == expected->size &&
         last_write_of(now) == expected->last_write;
}

// Sets a regular file's or folder's times through its O_PATH descriptor.
int set_times(int fd, struct timespec access, struct timespec write) {
  const struct timespec times[2] = {access, write};
  return ::utimensat(AT_FDCWD, detail::descriptor_path(fd).c_str(), times, 0) == 0 ? 0 : errno;
}

}  // namespace

Result<std::optional<PlaceholderInfo>> placeholder_info(const fs::path& path) {
  auto opened = VELTO_TRY(open_entry(path));
  if (!opened.is_file() && !opened.is_folder()) return std::nullopt;
  const EntryState state = detail::read_state(opened.entry());
  if (!state.placeholder) return std::nullopt;
  PlaceholderInfo info;
  info.identity = opened.at.mount->identities().read(opened.entry());
  info.in_sync = state.in_sync;
  info.pin_state = state.pin;
  info.hydrated = state.hydrated || opened.is_folder();
  return info;
}

Result<void> create_placeholder(const fs::path& parent, std::string_view name, ByteView identity,
                                bool is_folder, std::uint64_t size, UnixSeconds time,
                                ExistingEntry existing) {
  std::string printable;
  for (char c : name) printable += c == '\0' ? std::string("\\0") : std::string(1, c);
  const auto refuse = [&](std::string_view why) {
    return fail(fmt::format("Création du fantôme {} : {}", printable, why));
  };
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
    return refuse("nom invalide");
  }
  // Taken at the next connect or sign-out for what an interrupted copy left, and removed.
  if (detail::is_copy_temporary_name(name)) return refuse("nom réservé");
  VELTO_TRY(check_identity(identity, refuse));
  auto located = locate(parent, "Création du fantôme");
  if (!located) return refuse(located.error().message());
  auto& mount = *located->mount;
  UniqueFd folder = open_beneath(mount, located->rel, O_PATH | O_DIRECTORY, true);
  struct stat folder_st {};
  if (!folder || ::fstat(folder.get(), &folder_st) != 0) return refuse(detail::errno_text(errno));
  // Prepared under a temporary name in its folder, complete with its state, then put in place
  // in one rename.
  const int staging = folder.get();
  const std::string temp = detail::copy_temporary_name();
  const auto discard = [&] { ::unlinkat(staging, temp.c_str(), is_folder ? AT_REMOVEDIR : 0); };
  UniqueFd entry_fd;
  if (is_folder) {
    if (::mkdirat(staging, temp.c_str(), 0777) != 0) return refuse(detail::errno_text(errno));
    entry_fd.reset(::openat(staging, temp.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  } else {
    entry_fd.reset(::openat(staging, temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (entry_fd && ::ftruncate(entry_fd.get(), static_cast<off_t>(size)) != 0) {
      int code = errno;
      discard();
      return refuse(detail::errno_text(code));
    }
  }
  if (!entry_fd) {
    int code = errno;
    discard();
    return refuse(detail::errno_text(code));
  }
  const auto entry = EntryRef::descriptor(entry_fd.get());
  // Once the identity may be stored, a failure drops it too.
  const auto abandon = [&](int code) {
    mount.identities().forget(entry);
    discard();
    return refuse(detail::errno_text(code));
  };
  EntryState state;
  state.placeholder = true;
  state.in_sync = true;
  state.hydrated = is_folder;
  const struct timespec when = time_or(time, kOmit);
  const struct timespec times[2] = {when, when};
  // A fresh entry has no attribute to read first; an identity too large for one goes to the
  // identity store.
  int code = detail::write_new_entry_state(entry, identity, state);
  if (code == ENOSPC || code == E2BIG) {
    code = mount.identities().write(entry, identity);
    if (code == 0) code = detail::write_state(entry, state);
  }
  if (code == 0 && ::futimens(entry_fd.get(), times) != 0) code = errno;
  if (code != 0) return abandon(code);

  const std::string target(name);
  struct stat old {};
  // Kept entries are left to the rename itself, which refuses a name taken at any moment.
  const bool replacing = existing == ExistingEntry::Replace &&
                         ::fstatat(folder.get(), target.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
  EntryState old_state;
  UniqueFd old_fd;  // kept by the replaced entry's node, for programs that hold it open
  if (replacing) {
    old_fd.reset(::openat(folder.get(), target.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (S_ISREG(old.st_mode) || S_ISDIR(old.st_mode)) {
      if (old_fd) {
        old_state = detail::read_state(EntryRef::path_descriptor(old_fd.get()));
        if (old_state.placeholder)
          mount.identities().forget(EntryRef::path_descriptor(old_fd.get()));
      }
    }
    mount.cancel_fetch(detail::key_of(old), "remplacé par un nouveau fantôme");
    // A rename replaces a file by a file and an empty folder by a folder; other kinds go first.
    if (S_ISDIR(old.st_mode) != is_folder) {
      if (::unlinkat(folder.get(), target.c_str(), S_ISDIR(old.st_mode) ? AT_REMOVEDIR : 0) != 0) {
        return abandon(errno);
      }
    }
  }
  if (::renameat2(staging, temp.c_str(), folder.get(), target.c_str(),
                  replacing ? 0 : RENAME_NOREPLACE) != 0) {
    return abandon(errno);
  }
  // A rename changes the entry's change time: recorded again, or the next connect would take
  // it for a file changed meanwhile.
  detail::seal_record(entry);
  if (replacing) {
    mount.nodes().detach(detail::key_of(old), std::move(old_fd));
    mount.invalidate_name(detail::key_of(folder_st), target);
  }
  mount.invalidate_listing(detail::key_of(folder_st));
  if (is_folder) detail::watch_created_folder(mount.visible_path(located->rel) / target);
  return {};
}

Result<void> convert_to_placeholder(const fs::path& path, ByteView identity,
                                    const std::optional<ExpectedContent>& expected) {
  const auto refuse = failure_of("Conversion", path);
  VELTO_TRY(check_identity(identity, refuse));
  auto opened = VELTO_TRY(open_entry(path));
  if (!opened.is_file() && !opened.is_folder()) return refuse(detail::errno_text(EPERM));
  auto& mount = *opened.at.mount;
  std::unique_lock content(mount.content_locks().of(opened.key()));
  EntryState state = detail::read_state(opened.entry());
  if (state.placeholder) return refuse("c'est déjà un fantôme");
  if (int code = mount.identities().write(opened.entry(), identity)) {
    return refuse(detail::errno_text(code));
  }
  state.placeholder = true;
  state.in_sync = holds_expected(opened, expected);
  state.hydrated = true;
  if (int code = detail::write_state(opened.entry(), state))
    return refuse(detail::errno_text(code));
  return {};
}

Result<void> update_placeholder(const fs::path& path, ByteView identity, std::uint64_t size,
                                UnixSeconds time) {
  const auto refuse = failure_of("Mise à jour", path);
  // Checked under the content lock, which no change through the mount passes without.
  auto [opened, content, state] =
      VELTO_TRY(open_to_reidentify(path, identity, "Mise à jour", refuse, local_content));
  auto& mount = *opened.at.mount;
  mount.cancel_fetch(opened.key(), "contenu remplacé");
  if (opened.is_file()) {
    // The old content goes under the old identity, and the placeholder is out of sync until
    // its new identity and size are in: a kill meanwhile leaves one the provider looks at
    // again, never the old bytes under the new identity.
    UniqueFd writable = detail::reopen_writable(opened.fd.get());
    if (!writable) return refuse(detail::errno_text(errno));
    EntryState emptied = state;
    emptied.in_sync = false;
    int code = detail::dehydrate_content(opened.entry(), writable.get(), emptied);
    if (code == 0 && ::ftruncate(writable.get(), static_cast<off_t>(size)) != 0) code = errno;
    if (code != 0) return refuse(detail::errno_text(code));
    state.hydrated = false;
    state.fetching = false;
  }
  VELTO_TRY(write_identity(opened, identity, refuse));
  state.in_sync = true;
  if (int code = detail::write_state(opened.entry(), state)) {
    return refuse(detail::errno_text(code));
  }
  // Resizing touched the last-write time: put the new one, or the old one back.
  if (int code = set_times(opened.fd.get(), kOmit, time_or(time, opened.st.st_mtim))) {
    return refuse(detail::errno_text(code));
  }
  // Recorded with its new size and time, or the next connect would take it for a file written
  // meanwhile.
  detail::seal_record(opened.entry());
  content.unlock();
  mount.invalidate_attributes(opened.key());
  if (opened.is_file()) mount.invalidate_content(opened.key());
  return {};
}

Result<void> mark_in_sync(const fs::path& path, ByteView identity,
                          const std::optional<ExpectedContent>& expected) {
  const auto refuse = failure_of("Mise à jour", path);
  const auto anything = [](const Opened&, const EntryState&) {
    return std::optional<std::string_view>();
  };
  auto [opened, content, state] =
      VELTO_TRY(open_to_reidentify(path, identity, "Mise à jour", refuse, anything));
  VELTO_TRY(write_identity(opened, identity, refuse));
  state.in_sync = holds_expected(opened, expected);
  if (int code = detail::write_state(opened.entry(), state))
    return refuse(detail::errno_text(code));
  return {};
}

Result<void> revert_placeholder(const fs::path& path) {
  const auto refuse = failure_of("Conversion", path);
  auto opened = VELTO_TRY(open_entry(path));
  if (!opened.is_file() && !opened.is_folder()) return {};
  auto& mount = *opened.at.mount;
  {
    std::unique_lock content(mount.content_locks().of(opened.key()));
    const EntryState state = detail::read_state(opened.entry());
    if (!state.placeholder) return {};
    if (opened.is_file() && !state.hydrated) {
      return refuse("le contenu n'est pas sur cet ordinateur");
    }
    mount.identities().forget(opened.entry());
    detail::strip_state(opened.entry());
  }
  mount.invalidate_attributes(opened.key());
  return {};
}

Result<bool> remove_unless_edited(const fs::path& path) {
  const auto refuse = failure_of("Suppression", path);
  auto opened = VELTO_TRY(open_entry(path));
  if (!opened.is_file()) return refuse(opened.is_folder() ? "c'est un dossier" : "pas un fichier");
  auto& mount = *opened.at.mount;
  const std::string& rel = opened.at.rel;
  const std::size_t slash = rel.rfind('/');
  const std::string parent = slash == std::string::npos ? std::string() : rel.substr(0, slash);
  const std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
  UniqueFd folder = open_beneath(mount, parent, O_PATH | O_DIRECTORY, true);
  struct stat folder_st {};
  if (!folder || ::fstat(folder.get(), &folder_st) != 0) return refuse(detail::errno_text(errno));
  {
    std::unique_lock content(mount.content_locks().of(opened.key()));
    const EntryState state = detail::read_state(opened.entry());
    if (!state.placeholder) return refuse("ce n'est pas un fantôme");
    if (local_content(opened, state)) return false;
    // The name may have gone to another entry since it was opened: only this one goes.
    struct stat now {};
    if (::fstatat(folder.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
      return refuse(detail::errno_text(errno));
    }
    if (detail::key_of(now) != opened.key()) return refuse("remplacé entre-temps");
    if (!state.hydrated) mount.cancel_fetch(opened.key(), "supprimé");
    if (::unlinkat(folder.get(), name.c_str(), 0) != 0) return refuse(detail::errno_text(errno));
    mount.identities().forget(opened.entry());
  }
  // Told while the node still knows the entry, then detached: descriptors programs hold on it
  // keep working on the nameless file.
  mount.notify_removed(detail::key_of(folder_st), opened.key(), name);
  mount.nodes().detach(opened.key(), std::move(opened.fd));
  mount.invalidate_listing(detail::key_of(folder_st));
  return true;
}

Result<void> set_pin_state(const fs::path& path, PinState pin) {
  const auto refuse = failure_of("Épinglage", path);
  auto opened = VELTO_TRY(open_entry(path));
  if (!opened.is_file() && !opened.is_folder()) return refuse(detail::errno_text(EPERM));
  std::unique_lock content(opened.at.mount->content_locks().of(opened.key()));
  EntryState state = detail::read_state(opened.entry());
  state.pin = pin;
  if (int code = detail::write_state(opened.entry(), state))
    return refuse(detail::errno_text(code));
  return {};
}

Result<void> dehydrate_placeholder(const fs::path& path) {
  const auto refuse = failure_of("Libération", path);
  auto opened = VELTO_TRY(open_entry(path));
  auto& mount = *opened.at.mount;
  {
    std::unique_lock content(mount.content_locks().of(opened.key()));
    EntryState state = detail::read_state(opened.entry());
    if (!state.placeholder) return refuse("ce n'est pas un fantôme");
    if (!opened.is_file()) return {};
    if (!state.hydrated) {
      // Nothing to ask anybody: only blocks an interrupted fetch left behind.
      if (int code = mount.free_unfetched_blocks(opened.fd.get(), opened.key())) {
        return refuse(detail::errno_text(code));
      }
      return {};
    }
    if (has_local_edits(opened, state)) return keeps_local_content("Libération", path, kLocalEdits);
    UniqueFd writable = detail::reopen_writable(opened.fd.get());
    if (!writable) return refuse(detail::errno_text(errno));
    if (int code = detail::dehydrate_content(opened.entry(), writable.get(), state)) {
      return refuse(detail::errno_text(code));
    }
  }
  mount.invalidate_attributes(opened.key());
  mount.invalidate_content(opened.key());
  return {};
}

Result<void> hydrate_placeholder(const fs::path& path, std::stop_token stop) {
  auto opened = VELTO_TRY(open_entry(path));
  if (!opened.is_file()) return {};
  const ContentNeed need{.requester = static_cast<pid_t>(::gettid()),
                         .hydration = Hydration::Explicit,
                         .read_length = static_cast<std::uint64_t>(opened.st.st_size),
                         .opened = std::nullopt};
  auto fetched =
      opened.at.mount->ensure_content(opened.fd.get(), opened.at.rel, need, std::move(stop));
  if (!fetched) {
    return fail(fmt::format("Téléchargement de {} : {}", shown(path), fetched.error().message()));
  }
  return {};
}

Result<EntryAttributes> entry_attributes(const fs::path& path) {
  auto opened = VELTO_TRY(open_entry(path));
  EntryAttributes attributes;
  // The entry itself: a link is never followed (it may lead out of the root).
  attributes.is_symlink = S_ISLNK(opened.st.st_mode);
  const struct stat& st = opened.st;
  if (opened.is_file()) {
    const EntryState state = detail::read_state(opened.entry());
    attributes.dehydrated = state.placeholder && !state.hydrated;
  }
  attributes.is_folder = S_ISDIR(st.st_mode);
  attributes.size = static_cast<std::uint64_t>(st.st_size);
  attributes.last_write = last_write_of(st);
  return attributes;
}

}  // namespace velto::cloudfiles
