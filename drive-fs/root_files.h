// The engine's own changes to entries below the sync root: folders created, entries renamed or
// removed, files copied. Every engine change to the root's tree goes through here.
//
// Paths are relative paths (sync_paths.h) below `root`, checked as `absolute_path` checks
// them. Each operation opens the root and resolves the folders on the way beneath it without
// following any symbolic link, then acts on the last name inside the folder it found: neither a
// hostile remote name nor a user's symbolic link below the root makes the engine touch anything
// outside it. Nothing is ever replaced: renames and copies into an existing name fail.
//
// Errors carry the system's text: "Lecture de {} : {}", "Création de {} : {}",
// "Renommage de {} en {} : {}", "Suppression de {} : {}", "Copie de {} vers {} : {}" (absolute
// paths), or "Chemin invalide sous la racine : {}". Synchronous; no lock of the program.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drive-core/base/error.h"
#include "drive-core/base/unique_fd.h"

namespace velto::sync {

// What an entry is, the entry itself and never a link's target.
enum class EntryType { File, Folder, SymbolicLink, Other };

// The type of the entry at `relative_path` (the root itself is a folder). None when nothing is
// there: the name is free, or a folder on the way is missing or is no folder. A symbolic link
// on the way fails ("Lecture de {} : {}"): what lies behind it is not below the root.
[[nodiscard]] Result<std::optional<EntryType>> entry_type(const std::filesystem::path& root,
                                                          std::string_view relative_path);

// One state of a regular file: any write changes its size or its last-write time (to the
// nanosecond), and a file put in its place by a rename has another inode.
struct FileStamp {
  std::uint64_t size = 0;
  std::chrono::system_clock::time_point last_write{};
  std::uint64_t device = 0;
  std::uint64_t inode = 0;

  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// The stamp of the regular file at `relative_path`, read again from its name. Fails
// ("Lecture de {} : {}") when it is missing, a symbolic link or no regular file.
[[nodiscard]] Result<FileStamp> file_stamp(const std::filesystem::path& root,
                                           std::string_view relative_path);

struct OpenedFile {
  UniqueFd fd;  // read-only
  FileStamp stamp;
};

// The regular file at `relative_path`, opened for reading, and its stamp. Never through a
// symbolic link (the last name included), never blocking on a FIFO; errors as `file_stamp`.
[[nodiscard]] Result<OpenedFile> open_for_reading(const std::filesystem::path& root,
                                                  std::string_view relative_path);

// One entry of a folder on the disk.
struct DiskEntry {
  std::string name;
  EntryType type = EntryType::Other;
};

// The entries of the folder at `relative_path`, "." and ".." left out, in no set order.
// Fails ("Lecture de {} : {}") when it is no folder or cannot be read.
[[nodiscard]] Result<std::vector<DiskEntry>> list_folder(const std::filesystem::path& root,
                                                         std::string_view relative_path);

// Removes the folder when it is empty: true when it went, false when it holds entries (nothing
// changes then). Refuses the root, and an entry that is no folder.
[[nodiscard]] Result<bool> remove_folder_if_empty(const std::filesystem::path& root,
                                                  std::string_view relative_path);

// Creates the folder and every missing folder above it. An existing folder is fine; another
// kind of entry on the way fails.
[[nodiscard]] Result<void> create_folders(const std::filesystem::path& root,
                                          std::string_view relative_path);

// Renames `from` to `to`; fails when `to` exists.
[[nodiscard]] Result<void> rename_without_replacing(const std::filesystem::path& root,
                                                    std::string_view from, std::string_view to);

// Removes a file (a symbolic link is removed itself, never followed). Refuses a folder.
[[nodiscard]] Result<void> remove_file(const std::filesystem::path& root,
                                       std::string_view relative_path);

// Removes a file, or a folder with everything in it (symbolic links inside are removed, never
// followed). Stops at the first entry that cannot be removed.
[[nodiscard]] Result<void> remove_tree(const std::filesystem::path& root,
                                       std::string_view relative_path);

// Copies the content of the file `source` into the new file `target` (which must not exist),
// made durable before returning. A failed copy leaves no partial target behind.
[[nodiscard]] Result<void> copy_to_new_file(const std::filesystem::path& root,
                                            std::string_view source, std::string_view target);

// Copies the file `source` into `folder` under `conflict_copy_name(name)`; when that name is
// taken, in any letter case (the service ignores case), under "{stem} (conflit …) (2){ext}",
// then (3) and on: a copy never overwrites anything, two conflicts within one minute included.
// Returns the copy's absolute path.
[[nodiscard]] Result<std::filesystem::path> create_conflict_copy(const std::filesystem::path& root,
                                                                 std::string_view folder,
                                                                 std::string_view name,
                                                                 std::string_view source);

// Renames the entry `name` of `folder` to its conflict-copy name, numbered as above when taken
// in any letter case.
// Returns the new absolute path.
[[nodiscard]] Result<std::filesystem::path> move_to_conflict_name(const std::filesystem::path& root,
                                                                  std::string_view folder,
                                                                  std::string_view name);

}  // namespace velto::sync
