/*
 * Writes a program into its version folder and repoints the install's link at it, each change
 * becoming visible through one rename. The entry point checks the version text and takes the lock;
 * the helpers that touch folders and links rely on that lock being held. Content is synced before
 * the rename that exposes it, and the folder holding the new name after it, so that order must be
 * kept. Other versions are removed only once the link has been switched.
 */
#include "platform/updater/package_install.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <system_error>

#include "drive-core/base/unique_fd.h"
#include "platform/updater/mapped_file.h"
#include "platform/updater/semantic_version.h"

namespace velto::updater {
namespace {

namespace fs = std::filesystem;

// Neither prefix below matches this name, so remove_leftovers keeps the lock file. Deleting it
// would let a second install lock a new file while the first still holds the old one.
constexpr std::string_view kLockFileName = ".update.lock";
constexpr std::string_view kStagingPrefix = ".staging-";
constexpr std::string_view kNewLinkPrefix = ".current-";

std::unexpected<Error> os_failure(std::string_view what, const fs::path& path, int code) {
  return fail(fmt::format("{} de {} impossible : {}", what, path.string(),
                          std::system_category().message(code)));
}

// Held until it goes: an exclusive flock on {install}/.update.lock.
Result<UniqueFd> lock_install(const desktop::InstallLayout& install) {
  const fs::path path = install.root() / kLockFileName;
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return os_failure("ouverture", path, errno);
  // flock waits for the current holder; a signal can cut the wait short with EINTR, and it is then
  // taken up again.
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return os_failure("verrouillage", path, errno);
  }
  return fd;
}

// Makes the entries of a folder durable. Syncing a file covers its bytes, not its name, so a
// rename could still be lost in a power cut without this.
Result<void> sync_folder(const fs::path& folder) {
  const UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return os_failure("ouverture", folder, errno);
  if (::fsync(fd.get()) != 0) return os_failure("synchronisation", folder, errno);
  return {};
}

// Staging folders and new links of an install that was killed; only the lock's holder makes
// them, so none belongs to a running install.
void remove_leftovers(const desktop::InstallLayout& install) {
  // Errors are dropped: a leftover that stays does not block the install, since mkdtemp picks an
  // unused name and switch_current unlinks its own link name first.
  std::error_code error;
  for (const fs::path& folder : {install.root() / "versions", install.root()}) {
    for (const auto& entry : fs::directory_iterator(folder, error)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(kStagingPrefix) || name.starts_with(kNewLinkPrefix)) {
        fs::remove_all(entry.path(), error);
      }
    }
  }
}

// Whether `program` is a regular file holding exactly `package`.
Result<bool> holds_bytes(const fs::path& program, ByteView package) {
  struct stat info {};
  // lstat does not follow a symbolic link, so a link in the program's place counts as not holding
  // the bytes. A missing file or parent folder is an ordinary "no", other errors stop the install.
  if (::lstat(program.c_str(), &info) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return os_failure("lecture", program, errno);
  }
  // Comparing sizes first settles most differences without reading the file, and memcmp below
  // needs equal lengths.
  if (!S_ISREG(info.st_mode) || static_cast<std::size_t>(info.st_size) != package.size()) {
    return false;
  }
  const MappedFile existing = VELTO_TRY(MappedFile::open(program));
  // An empty package stops here because an empty MappedFile holds a null pointer, which memcmp
  // must not be given.
  return package.empty() ||
         std::memcmp(existing.bytes().data(), package.data(), package.size()) == 0;
}

Result<void> write_program(const fs::path& file, ByteView package) {
  UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0755));
  if (!fd) return os_failure("création", file, errno);
  if (::fchmod(fd.get(), 0755) != 0) return os_failure("droits", file, errno);  // past the umask
  while (!package.empty()) {
    const ssize_t n = ::write(fd.get(), package.data(), package.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_failure("écriture", file, errno);
    package = package.subspan(static_cast<std::size_t>(n));
  }
  // The bytes must be on disk before place_version renames the file, or a crash could leave the
  // final name on an incomplete program.
  if (::fsync(fd.get()) != 0) return os_failure("synchronisation", file, errno);
  if (::close(fd.release()) != 0) return os_failure("écriture", file, errno);
  return {};
}

Result<fs::path> make_staging_folder(const fs::path& versions) {
  // Staging sits inside versions, next to its destination, because rename cannot cross file
  // systems.
  std::string pattern = (versions / fmt::format("{}XXXXXX", kStagingPrefix)).string();
  if (::mkdtemp(pattern.data()) == nullptr) return os_failure("création", pattern, errno);
  // mkdtemp gives 0700, and this folder may itself become the version folder, so its mode is
  // opened to the final one here.
  if (::chmod(pattern.c_str(), 0755) != 0) return os_failure("droits", pattern, errno);
  return fs::path(std::move(pattern));
}

// Puts `package` at versions/{version}/velto-drive through a synced staging copy.
Result<void> place_version(const desktop::InstallLayout& install, std::string_view version,
                           ByteView package) {
  const fs::path versions = install.root() / "versions";
  const fs::path target = install.version_folder(version);
  struct stat info {};
  // A symbolic link under the version's name is seen as itself and refused below, not followed.
  // Only ENOENT counts as absence.
  const bool folder_exists = ::lstat(target.c_str(), &info) == 0;
  if (!folder_exists && errno != ENOENT) return os_failure("lecture", target, errno);
  if (folder_exists && !S_ISDIR(info.st_mode)) {
    return fail(fmt::format("{} n'est pas un dossier", target.string()));
  }

  const fs::path staging = VELTO_TRY(make_staging_folder(versions));
  const fs::path staged = staging / desktop::kProgramFileName;
  // The steps run in a lambda so that each early return still reaches the removal of the staging
  // folder below.
  auto placed = [&]() -> Result<void> {
    VELTO_TRY(write_program(staged, package));
    VELTO_TRY(sync_folder(staging));
    if (!folder_exists) {
      if (::rename(staging.c_str(), target.c_str()) != 0) {
        return os_failure("renommage", staging, errno);
      }
      return sync_folder(versions);
    }
    // The folder is there with other bytes (or none): its program alone is replaced, in one
    // rename, so that a `current` naming this folder never names a missing program.
    const fs::path program = install.program_of(version);
    if (::rename(staged.c_str(), program.c_str()) != 0)
      return os_failure("renommage", staged, errno);
    // Only an entry of the version folder changed on this path, so that folder is synced and not
    // versions.
    return sync_folder(target);
  }();
  std::error_code ignored;
  fs::remove_all(staging, ignored);  // gone already when it was renamed
  return placed;
}

// The version folder `current` names, when it names one.
std::optional<std::string> current_version(const desktop::InstallLayout& install) {
  std::error_code error;
  // Reads the link's text without resolving it: "versions/1.4.0" has the parent "versions" and
  // yields "1.4.0". A missing link, or one pointing elsewhere, yields nothing.
  const fs::path target = fs::read_symlink(install.current_link(), error);
  if (error || target.parent_path().filename() != "versions") return std::nullopt;
  return target.filename().string();
}

Result<void> switch_current(const desktop::InstallLayout& install, std::string_view version) {
  // The prefix lets remove_leftovers find this link if the process dies before the rename.
  const fs::path link = install.root() / fmt::format("{}{}", kNewLinkPrefix, ::getpid());
  // A relative target is resolved from the folder holding the link, so it does not depend on where
  // the install folder is.
  const fs::path target = fs::path("versions") / version;
  ::unlink(link.c_str());
  // symlink cannot replace an existing name, hence the temporary link and the rename over the
  // current one.
  if (::symlink(target.c_str(), link.c_str()) != 0) return os_failure("création", link, errno);
  if (::rename(link.c_str(), install.current_link().c_str()) != 0) {
    // Saved first, as the unlink below may change errno.
    const int code = errno;
    ::unlink(link.c_str());
    return os_failure("renommage", link, code);
  }
  return sync_folder(install.root());
}

// Every version folder but `kept` and `replaced`. Entries that are not a version's folder are
// left alone.
void remove_other_versions(const desktop::InstallLayout& install, std::string_view kept,
                           const std::optional<std::string>& replaced) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(install.root() / "versions", error)) {
    const std::string name = entry.path().filename().string();
    if (name == kept || (replaced && name == *replaced)) continue;
    // With 1.2.0 kept and 1.1.0 replaced, a folder 1.0.0 is removed while "notes", a plain file or
    // a symbolic link stays.
    if (!SemanticVersion::parse(name) || !entry.is_directory(error) || entry.is_symlink(error)) {
      continue;
    }
    fs::remove_all(entry.path(), error);
  }
}

Result<InstalledVersion> install_locked(const desktop::InstallLayout& install,
                                        std::string_view version, ByteView package) {
  remove_leftovers(install);
  InstalledVersion installed{.version = std::string(version),
                             .program = install.program_of(version)};
  const bool in_place = VELTO_TRY(holds_bytes(installed.program, package));
  if (!in_place) {
    VELTO_TRY(place_version(install, version, package));
    installed.written = true;
  }
  // Read before the switch, because afterwards the link names the new version.
  const std::optional<std::string> before = current_version(install);
  if (before == version) return installed;  // made current by an install before this one
  VELTO_TRY(switch_current(install, version));
  installed.replaced = before;
  // When the link named no version folder before, nothing is removed.
  if (before) remove_other_versions(install, version, before);
  return installed;
}

}  // namespace

Result<InstalledVersion> install_package(const desktop::InstallLayout& install,
                                         std::string_view version, ByteView package) {
  const std::string context = fmt::format("Installation de la version {} impossible", version);
  // The version names a folder: only a version's text, which holds no "/" and no leading ".".
  VELTO_TRY_CONTEXT(SemanticVersion::parse(version), context);
  // A named local keeps the lock until this function returns; as a temporary it would be released
  // at once.
  const UniqueFd lock = VELTO_TRY_CONTEXT(lock_install(install), context);
  InstalledVersion installed =
      VELTO_TRY_CONTEXT(install_locked(install, version, package), context);
  return installed;
}

}  // namespace velto::updater
