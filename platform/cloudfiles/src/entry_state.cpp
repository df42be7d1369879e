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

namespace velto::cloudfiles::detail {
namespace {

constexpr std::uint8_t kStateFormat = 1;
constexpr std::uint8_t kFlagPlaceholder = 1;
constexpr std::uint8_t kFlagInSync = 2;
constexpr std::uint8_t kFlagHydrated = 4;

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

constexpr std::size_t kHeader = 4;

// The attribute's whole value; empty when there is none.
Bytes read_raw(const EntryRef& entry) {
  Bytes raw(kHeader + 1 + kMaxIdentitySize);
  ssize_t n = entry.get_attribute(kStateAttribute, raw.data(), raw.size());
  if (n < 0) return {};
  raw.resize(static_cast<std::size_t>(n));
  return raw;
}

// The 4-byte head of `raw`, or a plain entry's when it has none.
Bytes head_of(const Bytes& raw) {
  if (raw.size() >= kHeader && raw[0] == kStateFormat)
    return Bytes(raw.begin(), raw.begin() + kHeader);
  return Bytes{kStateFormat, 0, 0, 0};
}

int write_raw(const EntryRef& entry, const Bytes& raw) {
  return entry.set_attribute(kStateAttribute, raw.data(), raw.size(), 0) == 0 ? 0 : errno;
}

}  // namespace

EntryState read_state(const EntryRef& entry) {
  const Bytes raw = read_raw(entry);
  if (raw.size() < kHeader || raw[0] != kStateFormat) return {};
  EntryState state;
  state.placeholder = (raw[1] & kFlagPlaceholder) != 0;
  state.in_sync = (raw[1] & kFlagInSync) != 0;
  state.hydrated = (raw[1] & kFlagHydrated) != 0 || !state.placeholder;
  state.pin = raw[2] <= static_cast<std::uint8_t>(PinState::Inherit) ? static_cast<PinState>(raw[2])
                                                                     : PinState::Unspecified;
  return state;
}

int write_state(const EntryRef& entry, const EntryState& state) {
  Bytes raw = read_raw(entry);
  if (raw.size() < kHeader || raw[0] != kStateFormat) raw = head_of({});
  std::uint8_t flags = 0;
  if (state.placeholder) flags |= kFlagPlaceholder;
  if (state.in_sync) flags |= kFlagInSync;
  if (state.hydrated) flags |= kFlagHydrated;
  raw[1] = flags;
  raw[2] = static_cast<std::uint8_t>(state.pin);
  return write_raw(entry, raw);
}

void strip_state(const EntryRef& entry) { entry.remove_attribute(kStateAttribute); }

std::optional<std::string> IdentityStore::side_file_name(const EntryRef& entry) const {
  const Bytes raw = read_raw(entry);
  if (raw.size() != kHeader + 1 + kSideFileNameLength || raw[kHeader] != kSideFileIdentity) {
    return std::nullopt;
  }
  std::string name(raw.begin() + kHeader + 1, raw.end());
  if (!is_side_file_name(name)) return std::nullopt;
  return name;
}

Bytes IdentityStore::read(const EntryRef& entry) const {
  const Bytes raw = read_raw(entry);
  if (raw.size() <= kHeader) return {};
  if (raw[kHeader] == kInlineIdentity) return Bytes(raw.begin() + kHeader + 1, raw.end());
  auto name = side_file_name(entry);
  if (!name) return {};
  UniqueFd file(::open((folder_ / *name).c_str(), O_RDONLY | O_CLOEXEC));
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
  if (entry.set_attribute(kStateAttribute, value.data(), value.size(), 0) == 0) return 0;
  if (errno != ENOSPC && errno != E2BIG) return errno;

  // Too large for the file system's attribute space: keep the bytes in a side file and only
  // its name in the attribute.
  std::error_code ec;
  std::filesystem::create_directories(folder_, ec);
  std::string name = random_hex_name();
  auto temp = folder_ / (name + ".tmp");
  UniqueFd file(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!file) return errno;
  std::size_t put = 0;
  while (put < identity.size()) {
    ssize_t w = ::write(file.get(), identity.data() + put, identity.size() - put);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      int code = w < 0 ? errno : EIO;
      ::unlink(temp.c_str());
      return code;
    }
    put += static_cast<std::size_t>(w);
  }
  if (::fsync(file.get()) != 0 || ::rename(temp.c_str(), (folder_ / name).c_str()) != 0) {
    int code = errno;
    ::unlink(temp.c_str());
    return code;
  }
  value.resize(kHeader);
  value.push_back(kSideFileIdentity);
  value.insert(value.end(), name.begin(), name.end());
  if (int code = write_raw(entry, value)) {
    ::unlink((folder_ / name).c_str());
    return code;
  }
  return 0;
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

}  // namespace velto::cloudfiles::detail
