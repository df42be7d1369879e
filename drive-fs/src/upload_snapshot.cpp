#include "drive-fs/upload_snapshot.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "drive-core/base/private_folder.h"
#include "drive-core/crypto/uuid.h"

namespace velto::sync {
namespace fs = std::filesystem;
namespace {

// Copies made before giving up on finding a free name or an unremoved one (a name is a new
// UUID: a second attempt is already far-fetched).
constexpr int kNameAttempts = 8;

// Below the user's cache folder: copies may be as large as the copy limit, more than a runtime
// folder in memory usually holds.
constexpr std::string_view kUploadsFolder = "Velto-Drive/uploads";

std::string errno_text(int code) {
  char buffer[256];
  return ::strerror_r(code, buffer, sizeof buffer);
}

// The folder of copies, opened without following a link and checked; made first when `create`.
Result<UniqueFd> open_snapshot_folder(const UploadSettings& settings, bool create) {
  const fs::path folder = VELTO_TRY(snapshot_folder_path(settings));
  if (create && settings.temporary_folder.empty()) {
    VELTO_TRY(private_folder(folder.parent_path().parent_path(), kUploadsFolder));
  }
  if (create && ::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(fmt::format("Création de {} : {}", folder.native(), errno_text(errno)));
  }
  const auto refuse = [&](std::string_view why) {
    return fail(fmt::format("Dossier des copies {} refusé : {}", folder.native(), why));
  };
  struct stat seen {};
  if (::lstat(folder.c_str(), &seen) != 0) return refuse(errno_text(errno));
  if (S_ISLNK(seen.st_mode)) return refuse("c'est un lien symbolique");
  // Opened without following a link planted since the look.
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOTDIR || errno == ELOOP) return refuse("ce n'est pas un dossier");
    return refuse(errno_text(errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return refuse(errno_text(errno));
  if (!S_ISDIR(st.st_mode)) return refuse("ce n'est pas un dossier");
  if (st.st_uid != ::geteuid()) return refuse("il appartient à un autre utilisateur");
  return fd;
}

int write_all(int fd, const char* data, std::size_t size, off_t offset) {
  while (size > 0) {
    const ssize_t written = ::pwrite(fd, data, size, offset);
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += written;
    offset += written;
    size -= static_cast<std::size_t>(written);
  }
  return 0;
}

// Copies `source` from its first byte to its end into `target`; 0 or an errno. `copied` counts
// the bytes written.
int copy_content(int source, int target, std::uint64_t& copied) {
  copied = 0;
  loff_t in = 0;
  loff_t out = 0;
  for (;;) {
    const ssize_t n = ::copy_file_range(source, &in, target, &out, 1 << 30, 0);
    if (n > 0) {
      copied += static_cast<std::uint64_t>(n);
      continue;
    }
    if (n == 0) return 0;
    if (errno == EINTR) continue;
    // Between different file systems, or where a file system has no such copy: by hand, from
    // where it stopped.
    if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) break;
    return errno;
  }
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t got = ::pread(source, buffer.data(), buffer.size(), in);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno;
    if (got == 0) return 0;
    if (int code = write_all(target, buffer.data(), static_cast<std::size_t>(got), out)) {
      return code;
    }
    in += got;
    out += got;
    copied += static_cast<std::uint64_t>(got);
  }
}

}  // namespace

Result<fs::path> snapshot_folder_path(const UploadSettings& settings) {
  if (!settings.temporary_folder.empty()) {
    return settings.temporary_folder / fmt::format("velto-drive-{}", ::geteuid());
  }
  return VELTO_TRY(user_cache_folder()) / kUploadsFolder;
}

UploadSnapshot::UploadSnapshot(UniqueFd folder, UniqueFd file, fs::path path, std::uint64_t size)
    : folder_(std::move(folder)), file_(std::move(file)), path_(std::move(path)), size_(size) {}

UploadSnapshot::~UploadSnapshot() {
  // The name goes while the lock is still held: a provider starting meanwhile never sees a
  // copy it could take for a stale one and remove under another name's owner.
  if (file_ && folder_) ::unlinkat(folder_.get(), path_.filename().c_str(), 0);
}

fs::path UploadSnapshot::descriptor_path() const {
  return fmt::format("/proc/self/fd/{}", file_.get());
}

Result<UploadSnapshot> take_snapshot(const UploadSettings& settings, int source,
                                     std::string_view shown_source) {
  UniqueFd folder = VELTO_TRY(open_snapshot_folder(settings, true));
  const fs::path folder_path = VELTO_TRY(snapshot_folder_path(settings));
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    const std::string name = fmt::format("{}{}", kSnapshotPrefix, crypto::new_uuid_string());
    const fs::path path = folder_path / name;
    UniqueFd file(::openat(folder.get(), name.c_str(),
                           O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) {
      if (errno == EEXIST) continue;
      return fail(
          fmt::format("Copie de {} vers {} : {}", shown_source, path.native(), errno_text(errno)));
    }
    const auto failed = [&](int code) {
      ::unlinkat(folder.get(), name.c_str(), 0);
      return fail(
          fmt::format("Copie de {} vers {} : {}", shown_source, path.native(), errno_text(code)));
    };
    while (::flock(file.get(), LOCK_EX) != 0) {
      if (errno != EINTR) return failed(errno);
    }
    // A provider that started between the creation and the lock may have taken the new copy
    // for a stale one and removed its name: start again under another.
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return failed(errno);
    if (st.st_nlink == 0) continue;
    std::uint64_t copied = 0;
    if (int code = copy_content(source, file.get(), copied)) return failed(code);
    return UploadSnapshot(std::move(folder), std::move(file), path, copied);
  }
  return fail(
      fmt::format("Copie de {} vers {} : aucun nom libre", shown_source, folder_path.native()));
}

void remove_stale_snapshots(const UploadSettings& settings) {
  auto folder = open_snapshot_folder(settings, false);
  if (!folder) return;
  DIR* listing = ::fdopendir(::fcntl(folder->get(), F_DUPFD_CLOEXEC, 0));
  if (listing == nullptr) return;
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name.starts_with(kSnapshotPrefix)) names.emplace_back(name);
  }
  ::closedir(listing);
  for (const auto& name : names) {
    UniqueFd file(::openat(folder->get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file) continue;
    struct stat st {};
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // Held: an upload of this or another process still uses it.
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) continue;
    ::unlinkat(folder->get(), name.c_str(), 0);
  }
}

}  // namespace velto::sync
