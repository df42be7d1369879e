#include "entry_state.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/falloc.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "platform/cloudfiles/state_attribute.h"

namespace velto::cloudfiles::detail {
namespace {

constexpr std::uint8_t kStateFormat = 1;
constexpr std::uint8_t kFlagPlaceholder = 1;
constexpr std::uint8_t kFlagInSync = 2;
constexpr std::uint8_t kFlagHydrated = 4;
constexpr std::uint8_t kFlagFetching = 8;

constexpr char kInlineIdentity = 'i';
constexpr char kSideFileIdentity = 'r';
constexpr std::size_t kSideFileNameLength = 32;

std::string random_hex_name() {
  std::array<std::uint8_t, kSideFileNameLength / 2> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  return fmt::format("{:02x}", fmt::join(bytes, ""));
}

bool is_side_file_name(std::string_view name) {
  if (name.size() != kSideFileNameLength) return false;
  for (char c : name) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

ssize_t EntryRef::get_attribute(const char* name, void* value, std::size_t size) const {
  switch (mode_) {
    case Mode::Descriptor:
      return ::fgetxattr(fd_, name, value, size);
    case Mode::PathDescriptor:
      return ::getxattr(path_.c_str(), name, value, size);
    case Mode::Path:
      break;
  }
  return ::lgetxattr(path_.c_str(), name, value, size);
}

int EntryRef::set_attribute(const char* name, const void* value, std::size_t size,
                            int flags) const {
  switch (mode_) {
    case Mode::Descriptor:
      return ::fsetxattr(fd_, name, value, size, flags);
    case Mode::PathDescriptor:
      return ::setxattr(path_.c_str(), name, value, size, flags);
    case Mode::Path:
      break;
  }
  return ::lsetxattr(path_.c_str(), name, value, size, flags);
}

int EntryRef::remove_attribute(const char* name) const {
  switch (mode_) {
    case Mode::Descriptor:
      return ::fremovexattr(fd_, name);
    case Mode::PathDescriptor:
      return ::removexattr(path_.c_str(), name);
    case Mode::Path:
      break;
  }
  return ::lremovexattr(path_.c_str(), name);
}

ssize_t EntryRef::list_attributes(char* list, std::size_t size) const {
  switch (mode_) {
    case Mode::Descriptor:
      return ::flistxattr(fd_, list, size);
    case Mode::PathDescriptor:
      return ::listxattr(path_.c_str(), list, size);
    case Mode::Path:
      break;
  }
  return ::llistxattr(path_.c_str(), list, size);
}

namespace {

// Format 1: the 4-byte head, then the identity part. Format 2 (what the layer writes): the head,
// the 16-byte record of the file as the layer last left it, then the identity part. Kept short:
// the whole attribute of a placeholder with an identity of a few dozen bytes fits in an ext4
// inode, so a dehydrated placeholder takes no block.
constexpr std::uint8_t kRecordFormat = 2;
constexpr std::size_t kHead = 4;
constexpr std::size_t kContentRecord = crypto_shorthash_BYTES;
constexpr std::size_t kRecord = kContentRecord + 8;
constexpr std::size_t kHeader = kHead + kRecord;

// How much later than the clock read before the layer's last write its own change may be
// stamped (a thread preempted between the two). A change made within that time after the
// layer's, with the size and last-write time put back, passes unseen; a write stamped later
// than that only makes an unchanged file look changed (it is sent again).
constexpr std::int64_t kChangeSlackNs = 50'000'000;

bool known_format(ByteView raw) {
  return (raw.size() >= kHead && raw[0] == kStateFormat) ||
         (raw.size() >= kHeader && raw[0] == kRecordFormat);
}

// What the record keeps of a file's content: a short keyed hash of its size and last-write
// time (to the nanosecond). The key is fixed: the record tells changes apart, it proves
// nothing.
std::array<std::uint8_t, kContentRecord> content_record(const struct stat& st) {
  const std::array<std::uint64_t, 3> fields = {static_cast<std::uint64_t>(st.st_size),
                                               static_cast<std::uint64_t>(st.st_mtim.tv_sec),
                                               static_cast<std::uint64_t>(st.st_mtim.tv_nsec)};
  std::array<std::uint8_t, sizeof fields> bytes{};
  for (std::size_t i = 0; i < fields.size(); ++i) {
    for (std::size_t b = 0; b < 8; ++b) {
      bytes[i * 8 + b] = static_cast<std::uint8_t>(fields[i] >> (8 * b));
    }
  }
  static const std::array<std::uint8_t, crypto_shorthash_KEYBYTES> kKey{};
  std::array<std::uint8_t, kContentRecord> record{};
  crypto_shorthash(record.data(), bytes.data(), bytes.size(), kKey.data());
  return record;
}

// The attribute's whole value; empty when there is none.
Bytes read_raw(const EntryRef& entry) {
  Bytes raw(kHeader + 1 + kMaxIdentitySize);
  ssize_t n = entry.get_attribute(kStateAttribute, raw.data(), raw.size());
  if (n < 0) return {};
  raw.resize(static_cast<std::size_t>(n));
  return raw;
}

// `raw` in the current format (a plain entry's when it has none), its record left as it was.
Bytes upgraded(const Bytes& raw) {
  if (!known_format(raw)) {
    Bytes fresh(kHeader, 0);
    fresh[0] = kRecordFormat;
    return fresh;
  }
  if (raw[0] == kRecordFormat) return raw;
  Bytes fresh(raw.begin(), raw.begin() + kHead);
  fresh[0] = kRecordFormat;
  fresh.resize(kHeader, 0);
  fresh.insert(fresh.end(), raw.begin() + kHead, raw.end());
  return fresh;
}

// The head and record of `raw`, without the identity part.
Bytes head_of(const Bytes& raw) {
  Bytes head = upgraded(raw);
  head.resize(kHeader);
  return head;
}

int write_raw(const EntryRef& entry, const Bytes& raw) {
  return entry.set_attribute(kStateAttribute, raw.data(), raw.size(), 0) == 0 ? 0 : errno;
}

// The record: the content part, then the clock (nanoseconds since 1970) read just before the
// attribute is written. Writing the attribute changes the file's change time, to a time the
// layer cannot know beforehand (nor store after without changing it again): the change time a
// later change leaves is told by being later than that clock, give or take kChangeSlackNs.
void put_record(Bytes& raw, const struct stat& st) {
  const auto content = content_record(st);
  std::copy(content.begin(), content.end(), raw.begin() + kHead);
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const auto clock = static_cast<std::uint64_t>(nanoseconds_of(now));
  for (std::size_t b = 0; b < 8; ++b) {
    raw[kHead + kContentRecord + b] = static_cast<std::uint8_t>(clock >> (8 * b));
  }
}

// Writes `raw` with the record of the regular file as it is now.
int write_with_record(const EntryRef& entry, Bytes raw) {
  struct stat st {};
  if (entry.stat(&st) == 0 && S_ISREG(st.st_mode)) put_record(raw, st);
  return write_raw(entry, raw);
}

static_assert(kContentRecord == std::tuple_size_v<decltype(StateAttribute::Record::content)>);

StateAttribute::Record parse_record(ByteView raw) {
  StateAttribute::Record record;
  std::copy(raw.begin() + kHead, raw.begin() + kHead + kContentRecord, record.content.begin());
  for (std::size_t b = 0; b < 8; ++b) {
    record.written_at_ns |= std::uint64_t{raw[kHead + kContentRecord + b]} << (8 * b);
  }
  return record;
}

std::optional<StateAttribute> parse(ByteView raw) {
  if (!known_format(raw)) return std::nullopt;
  StateAttribute state;
  state.format = raw[0];
  state.placeholder = (raw[1] & kFlagPlaceholder) != 0;
  state.in_sync = (raw[1] & kFlagInSync) != 0;
  state.hydrated = (raw[1] & kFlagHydrated) != 0 || !state.placeholder;
  state.fetching = (raw[1] & kFlagFetching) != 0 && !state.hydrated;
  state.pin = raw[2] <= static_cast<std::uint8_t>(PinState::Inherit) ? static_cast<PinState>(raw[2])
                                                                     : PinState::Unspecified;
  if (raw[0] == kRecordFormat) state.record = parse_record(raw);
  const std::size_t at = raw[0] == kRecordFormat ? kHeader : kHead;
  if (raw.size() > at && raw[at] == kInlineIdentity) {
    state.identity.assign(raw.begin() + static_cast<std::ptrdiff_t>(at) + 1, raw.end());
  } else if (raw.size() == at + 1 + kSideFileNameLength && raw[at] == kSideFileIdentity) {
    std::string name(raw.begin() + static_cast<std::ptrdiff_t>(at) + 1, raw.end());
    if (is_side_file_name(name)) state.side_file = std::move(name);
  }
  return state;
}

}  // namespace

int EntryRef::stat(struct stat* st) const {
  switch (mode_) {
    case Mode::Descriptor:
    case Mode::PathDescriptor:
      return ::fstat(fd_, st);
    case Mode::Path:
      break;
  }
  return ::lstat(path_.c_str(), st);
}

EntryState read_state(const EntryRef& entry) {
  const auto parsed = parse(read_raw(entry));
  if (!parsed) return {};
  return {.placeholder = parsed->placeholder,
          .in_sync = parsed->in_sync,
          .hydrated = parsed->hydrated,
          .pin = parsed->pin,
          .fetching = parsed->fetching};
}

RecordMatch compare_record(const EntryRef& entry, const struct stat& st) {
  const auto parsed = parse(read_raw(entry));
  if (!parsed || !parsed->record) return RecordMatch::None;
  const auto content = content_record(st);
  if (!std::equal(content.begin(), content.end(), parsed->record->content.begin())) {
    return RecordMatch::ContentChanged;
  }
  return nanoseconds_of(st.st_ctim) <=
                 static_cast<std::int64_t>(parsed->record->written_at_ns) + kChangeSlackNs
             ? RecordMatch::Same
             : RecordMatch::ChangedLater;
}

// Puts `state` into the head of `raw` (in the current format).
void put_state(Bytes& raw, const EntryState& state) {
  std::uint8_t flags = 0;
  if (state.placeholder) flags |= kFlagPlaceholder;
  if (state.in_sync) flags |= kFlagInSync;
  if (state.hydrated) flags |= kFlagHydrated;
  if (state.fetching && !state.hydrated) flags |= kFlagFetching;
  raw[1] = flags;
  raw[2] = static_cast<std::uint8_t>(state.pin);
}

int write_state(const EntryRef& entry, const EntryState& state) {
  Bytes raw = upgraded(read_raw(entry));
  put_state(raw, state);
  return write_with_record(entry, std::move(raw));
}

int write_new_entry_state(const EntryRef& entry, ByteView identity, const EntryState& state) {
  Bytes raw = upgraded({});
  put_state(raw, state);
  raw.push_back(kInlineIdentity);
  raw.insert(raw.end(), identity.begin(), identity.end());
  return write_with_record(entry, std::move(raw));
}

int write_new_entry_state_in_side_file(const EntryRef& entry, std::string_view side_file,
                                       const EntryState& state) {
  if (!is_side_file_name(side_file)) return EINVAL;
  Bytes raw = upgraded({});
  put_state(raw, state);
  raw.push_back(kSideFileIdentity);
  raw.insert(raw.end(), side_file.begin(), side_file.end());
  return write_with_record(entry, std::move(raw));
}

int seal_record(const EntryRef& entry) {
  const Bytes raw = read_raw(entry);
  if (!known_format(raw)) return 0;
  return write_with_record(entry, upgraded(raw));
}

void strip_state(const EntryRef& entry) { entry.remove_attribute(kStateAttribute); }

std::optional<std::string> IdentityStore::side_file_name(const EntryRef& entry) const {
  auto parsed = parse(read_raw(entry));
  if (!parsed) return std::nullopt;
  return std::move(parsed->side_file);
}

Bytes IdentityStore::read(const EntryRef& entry) const {
  auto parsed = parse(read_raw(entry));
  if (!parsed) return {};
  if (!parsed->side_file) return std::move(parsed->identity);
  const std::string& name = *parsed->side_file;
  UniqueFd file(::open((folder_ / name).c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return {};
  Bytes identity(kMaxIdentitySize + 1);
  std::size_t got = 0;
  while (got < identity.size()) {
    ssize_t r = ::read(file.get(), identity.data() + got, identity.size() - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  identity.resize(std::min(got, kMaxIdentitySize));
  return identity;
}

int IdentityStore::write(const EntryRef& entry, ByteView identity) const {
  forget(entry);
  Bytes value = head_of(read_raw(entry));
  value.push_back(kInlineIdentity);
  value.insert(value.end(), identity.begin(), identity.end());
  if (int code = write_with_record(entry, value); code != ENOSPC && code != E2BIG) return code;

  // Too large for the file system's attribute space: keep the bytes in a side file and only
  // its name in the attribute.
  const auto name = write_side_file(identity);
  if (!name) return errno;
  value.resize(kHeader);
  value.push_back(kSideFileIdentity);
  value.insert(value.end(), name->begin(), name->end());
  if (int code = write_with_record(entry, value)) {
    ::unlink((folder_ / *name).c_str());
    return code;
  }
  return 0;
}

std::optional<std::string> IdentityStore::write_side_file(ByteView identity) const {
  std::error_code ec;
  std::filesystem::create_directories(folder_, ec);
  std::string name = random_hex_name();
  auto temp = folder_ / (name + ".tmp");
  UniqueFd file(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!file) return std::nullopt;
  std::size_t put = 0;
  while (put < identity.size()) {
    ssize_t w = ::write(file.get(), identity.data() + put, identity.size() - put);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      int code = w < 0 ? errno : EIO;
      ::unlink(temp.c_str());
      errno = code;
      return std::nullopt;
    }
    put += static_cast<std::size_t>(w);
  }
  if (::fsync(file.get()) != 0 || ::rename(temp.c_str(), (folder_ / name).c_str()) != 0) {
    int code = errno;
    ::unlink(temp.c_str());
    errno = code;
    return std::nullopt;
  }
  return name;
}

void IdentityStore::drop_side_files_but(const std::unordered_set<std::string>& referenced) const {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder_, ec)) {
    const std::string name = entry.path().filename().native();
    if (is_side_file_name(name) && !referenced.contains(name)) {
      ::unlink(entry.path().c_str());
    }
  }
}

void IdentityStore::forget(const EntryRef& entry) const {
  if (auto name = side_file_name(entry)) ::unlink((folder_ / *name).c_str());
}

UniqueFd reopen_writable(int fd) {
  const std::string path = descriptor_path(fd);
  UniqueFd writable(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK));
  if (writable || errno != EACCES) return writable;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || (st.st_mode & S_IWUSR) != 0) {
    errno = EACCES;
    return writable;
  }
  if (::chmod(path.c_str(), (st.st_mode & 07777) | S_IWUSR) != 0) return writable;
  writable.reset(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK));
  int code = errno;
  ::chmod(path.c_str(), st.st_mode & 07777);
  errno = code;
  return writable;
}

int free_content(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno;
  // Whole blocks only are freed: punch up to the end of the last one.
  const off_t block = st.st_blksize > 0 ? st.st_blksize : 4096;
  const off_t length = (st.st_size + block - 1) / block * block;
  if (st.st_size > 0 &&
      ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, length) != 0) {
    if (errno != EOPNOTSUPP) return errno;
    if (::ftruncate(fd, 0) != 0 || ::ftruncate(fd, st.st_size) != 0) return errno;
  }
  // Freeing blocks counts as a modification: give the placeholder its own times back.
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::futimens(fd, times) != 0) return errno;
  return 0;
}

int dehydrate_content(const EntryRef& entry, int writable, EntryState state) {
  state.hydrated = false;
  state.fetching = false;
  if (int code = write_state(entry, state)) return code;
  if (int code = free_content(writable)) return code;
  // Freeing moved the change time past the record: recorded again, or the next connect would
  // take the placeholder for one renamed meanwhile.
  return seal_record(entry);
}

}  // namespace velto::cloudfiles::detail

namespace velto::cloudfiles {

std::optional<StateAttribute> parse_state_attribute(ByteView raw) { return detail::parse(raw); }

}  // namespace velto::cloudfiles
