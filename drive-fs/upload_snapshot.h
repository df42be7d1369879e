// Copies of files taken just before they are uploaded, so that what is sent is one version of
// the file even while programs go on writing it.
//
// Copies live in Velto-Drive/uploads of the user's cache folder (private_folder.h), made with
// mode 0700 and refused when it is a symbolic link, no folder or another user's. Never in the
// shared temporary folder: another user who made the folder there first would stop every upload
// that goes through a copy. Each copy is a new
// file "veltodrive-envoi-{uuid}" of mode 0600 (created with O_CREAT | O_EXCL | O_NOFOLLOW), held
// under an exclusive `flock` for as long as it is used and removed when the upload ends. A copy
// left by a process that was killed is held by nobody: `remove_stale_snapshots`, run when a
// provider starts, removes it, so no plaintext stays behind.
//
// Synchronous file-system calls on the caller's thread; no lock of the program.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "drive-core/base/error.h"
#include "drive-core/base/unique_fd.h"

namespace velto::sync {

// Files of at most this size are sent from a copy; larger ones are read in place.
inline constexpr std::uint64_t kSnapshotSizeLimit = 1'073'741'824;  // 1 GiB

inline constexpr std::string_view kSnapshotPrefix = "veltodrive-envoi-";

struct UploadSettings {
  std::uint64_t snapshot_size_limit = kSnapshotSizeLimit;
  // Where the folder of copies is made, a folder of this user's alone (tests, benchmarks);
  // empty: the user's cache folder.
  std::filesystem::path temporary_folder{};
};

// The folder of copies: "velto-drive-{uid}" in the settings' temporary folder when one is
// given, else "Velto-Drive/uploads" in the user's cache folder. Fails without a home folder
// ("dossier personnel introuvable").
[[nodiscard]] Result<std::filesystem::path> snapshot_folder_path(const UploadSettings& settings);

// One copy, held under its lock. Destroying it removes the copy, then lets the lock go.
class UploadSnapshot {
 public:
  UploadSnapshot(UploadSnapshot&& other) noexcept = default;
  UploadSnapshot& operator=(UploadSnapshot&& other) = delete;
  UploadSnapshot(const UploadSnapshot&) = delete;
  UploadSnapshot& operator=(const UploadSnapshot&) = delete;
  ~UploadSnapshot();

  // The copy's name in the folder of copies.
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  // A path that reaches the copy through its own descriptor, whatever happens to its name.
  [[nodiscard]] std::filesystem::path descriptor_path() const;
  // Bytes copied.
  [[nodiscard]] std::uint64_t size() const { return size_; }

 private:
  friend Result<UploadSnapshot> take_snapshot(const UploadSettings& settings, int source,
                                              std::string_view shown_source);
  UploadSnapshot(UniqueFd folder, UniqueFd file, std::filesystem::path path, std::uint64_t size);

  UniqueFd folder_;
  UniqueFd file_;
  std::filesystem::path path_;
  std::uint64_t size_ = 0;
};

// Copies the file open for reading as `source` (from its start to its end, with copy_file_range,
// or read and write where the systems refuse it) into a new copy, which it returns held.
// Errors: "Création de {folder} : {cause}", "Dossier des copies {folder} refusé : {why}",
// "Copie de {shown_source} vers {copy} : {cause}"; a failed copy leaves nothing behind.
[[nodiscard]] Result<UploadSnapshot> take_snapshot(const UploadSettings& settings, int source,
                                                   std::string_view shown_source);

// Removes the copies in the folder of copies that no process holds. A missing or refused folder,
// and a copy that cannot be removed, are passed over.
void remove_stale_snapshots(const UploadSettings& settings);

}  // namespace velto::sync
