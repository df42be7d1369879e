/*
 * Swaps one entry of an open folder at a time between a dehydrated placeholder and a symbolic link
 * whose target text carries the same facts. replace_by_link builds a StandInRecord from the state
 * attribute and the caller's stat; read_stand_in gets such a record back from a link, and
 * replace_by_placeholder consumes it. Both replacements prepare the new entry under a temporary
 * name, look again at what holds the real name, then rename over it. Failures come back as errno
 * values, with the temporary entry unlinked.
 */
#include "stand_in_files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "drive-core/base/unique_fd.h"
#include "platform/cloudfiles/state_attribute.h"
#include "tree_transfer.h"

namespace velto::cloudfiles::detail {
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kNanoseconds = 1'000'000'000;

// Rounds the seconds down, not towards zero, because tv_nsec must lie in 0..999999999 even for
// times before 1970. With ns = -1 the division gives 0 and -1, which becomes -1 second plus
// 999999999 nanoseconds.
struct timespec timespec_of(std::int64_t ns) {
  std::int64_t seconds = ns / kNanoseconds;
  std::int64_t rest = ns % kNanoseconds;
  if (rest < 0) {
    rest += kNanoseconds;
    --seconds;
  }
  return {static_cast<time_t>(seconds), static_cast<long>(rest)};
}

}  // namespace

int ensure_stand_in(const fs::path& stand_in) {
  struct stat st {};
  if (::lstat(stand_in.c_str(), &st) == 0) {
    if (S_ISREG(st.st_mode)) return 0;
    std::error_code ec;
    fs::remove_all(stand_in, ec);
    if (ec) return ec.value();
  } else if (errno != ENOENT) {
    return errno;
  }
  UniqueFd file(::open(stand_in.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444));
  if (!file && errno != EEXIST) return errno;
  return 0;
}

std::optional<StandInRecord> read_stand_in(int folder, const std::string& name,
                                           std::string_view stand_in) {
  // readlinkat cuts a long target silently, so the buffer has one byte more than the longest valid
  // target: a result that fills it is too long and yields no record.
  std::string target(kLongestStandInTarget + 1, '\0');
  const ssize_t n = ::readlinkat(folder, name.c_str(), target.data(), target.size());
  if (n < 0 || static_cast<std::size_t>(n) > kLongestStandInTarget) return std::nullopt;
  target.resize(static_cast<std::size_t>(n));
  return parse_stand_in_target(target, stand_in);
}

int replace_by_link(int folder, const std::string& name, const struct stat& st,
                    std::string_view stand_in, const IdentityStore& identities) {
  UniqueFd entry_fd(::openat(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!entry_fd) return errno;
  const auto entry = EntryRef::path_descriptor(entry_fd.get());
  Bytes raw(64 + kMaxIdentitySize);
  const ssize_t n = entry.get_attribute(kStateAttribute, raw.data(), raw.size());
  if (n < 0) return errno;
  raw.resize(static_cast<std::size_t>(n));
  const auto state = parse_state_attribute(raw);
  // A hydrated file holds content that a link cannot carry, so it is refused here along with
  // entries that have no valid placeholder state.
  if (!state || !state->placeholder || state->hydrated) return EINVAL;
  StandInRecord record{.in_sync = state->in_sync,
                       .pin = state->pin,
                       .size = static_cast<std::uint64_t>(st.st_size),
                       .mode = static_cast<std::uint32_t>(st.st_mode & 07777),
                       .write_time_ns = nanoseconds_of(st.st_mtim),
                       .identity = state->identity,
                       .side_file = state->side_file};
  auto target = format_stand_in_target(stand_in, record);
  std::optional<std::string> made_side_file;
  if (!target && !record.identity.empty()) {
    // Too long for a link: the identity goes to a side file.
    made_side_file = identities.write_side_file(record.identity);
    if (!made_side_file) return errno;
    // format_stand_in_target refuses a record that has both an identity and a side file.
    record.identity.clear();
    record.side_file = made_side_file;
    target = format_stand_in_target(stand_in, record);
  }
  // Drops only a side file made by this call. One the placeholder already named must stay, since
  // the placeholder stays too when the replacement fails.
  const auto drop_side_file = [&] {
    if (made_side_file) ::unlink((identities.folder() / *made_side_file).c_str());
  };
  if (!target) {
    drop_side_file();
    return ENAMETOOLONG;
  }
  const std::string temp = copy_temporary_name();
  if (::symlinkat(target->c_str(), folder, temp.c_str()) != 0) {
    // Saved first, because the unlink in drop_side_file may change errno.
    const int code = errno;
    drop_side_file();
    return code;
  }
  // Only the placeholder that was read goes: a program's entry put there since stays.
  const auto abandon = [&](int code) {
    ::unlinkat(folder, temp.c_str(), 0);
    drop_side_file();
    return code;
  };
  struct stat now {};
  if (::fstatat(folder, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) return abandon(errno);
  if (now.st_ino != st.st_ino || now.st_dev != st.st_dev) return abandon(EEXIST);
  if (::renameat(folder, temp.c_str(), folder, name.c_str()) != 0) return abandon(errno);
  return 0;
}

int replace_by_placeholder(int folder, const std::string& name, const StandInRecord& record,
                           const IdentityStore& identities) {
  const std::string temp = copy_temporary_name();
  UniqueFd file(::openat(folder, temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!file) return errno;
  const auto entry = EntryRef::descriptor(file.get());
  const auto discard = [&](int code) {
    ::unlinkat(folder, temp.c_str(), 0);
    return code;
  };
  const EntryState state{.placeholder = true,
                         .in_sync = record.in_sync,
                         .hydrated = false,
                         .pin = record.pin,
                         .fetching = false};
  // Extends the empty file to the recorded size as a hole, so the placeholder shows its full
  // length without any content being written.
  if (::ftruncate(file.get(), static_cast<off_t>(record.size)) != 0) return discard(errno);
  int code = record.side_file ? write_new_entry_state_in_side_file(entry, *record.side_file, state)
                              : write_new_entry_state(entry, record.identity, state);
  // When the attributes have no room for the identity, the identity store takes it and the state
  // is written separately afterwards.
  if (code == ENOSPC || code == E2BIG) {
    code = identities.write(entry, record.identity);
    if (code == 0) code = write_state(entry, state);
  }
  if (code != 0) return discard(code);
  const struct timespec written = timespec_of(record.write_time_ns);
  const struct timespec times[2] = {written, written};
  // Comes after ftruncate, as a size change would set a new write time. The descriptor stays
  // writable even when the recorded mode is read-only.
  if (::fchmod(file.get(), record.mode & 07777) != 0 || ::futimens(file.get(), times) != 0) {
    return discard(errno);
  }
  // Only over a link: a program's entry put there since stays.
  struct stat now {};
  if (::fstatat(folder, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) return discard(errno);
  if (!S_ISLNK(now.st_mode)) return discard(EEXIST);
  if (::renameat(folder, temp.c_str(), folder, name.c_str()) != 0) return discard(errno);
  // A rename changes the change time: recorded again, or the next connect would take the
  // placeholder for a file changed meanwhile.
  seal_record(entry);
  return 0;
}

}  // namespace velto::cloudfiles::detail
