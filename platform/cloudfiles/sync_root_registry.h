// The sync-root registry: which folder of this computer is the synchronised folder of which
// account, kept across program runs until sign-out.
//
// One JSON record per sync-root identity lives in the layer's data folder
// ($XDG_DATA_HOME/velto-cloudfiles, else ~/.local/share/velto-cloudfiles), with what the
// registration keeps apart from the folder (side files of large identities). The folder itself
// holds its entries, connected or not (see connection.h). Records are written atomically
// (temporary file, fsync, rename) with mode 0600.
//
// Every function here may be called from any thread; none of them blocks on the network. Those
// that touch a registration's folder (register, info, unregister, and connect_sync_root) first
// clear a stale mount left there by a killed program ("Transport endpoint is not connected").
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "drive-core/base/error.h"

namespace velto::cloudfiles {

// How file contents come in: always the whole file, whatever range a program asked for.
enum class HydrationPolicy { Full };

// How folders are filled: always completely, when their placeholders are created.
enum class PopulationPolicy { AlwaysFull };

struct SyncRootRegistration {
  std::string id;              // the sync-root identity; any non-empty text
  std::filesystem::path path;  // absolute path of the synchronised folder (UTF-8)
  std::string display_name;
  std::string icon;  // "{executable},0" for the program's own first icon
  std::string version;
  HydrationPolicy hydration_policy = HydrationPolicy::Full;
  PopulationPolicy population_policy = PopulationPolicy::AlwaysFull;
  bool allow_pinning = true;    // false: users cannot write user.cloudfiles.pin
  std::string recycle_bin_uri;  // where deleted items can be found again (web address)

  friend bool operator==(const SyncRootRegistration&, const SyncRootRegistration&) = default;
};

struct SyncRootInfo {
  SyncRootRegistration registration;
  // Where an older layout kept the folder's entries while connected ({data}/roots/{key}/store,
  // moved back into the folder at the next connect; normally absent): the folder itself holds
  // them now. Its parent is the registration's own folder in the layer's data folder.
  std::filesystem::path backing_store;
};

// The current user's security identifier: "S-1-22-1-{uid}", the usual mapping of Unix user ids.
std::string user_security_id();

// The running program's executable, from /proc/self/exe.
[[nodiscard]] Result<std::filesystem::path> executable_path();

// The layer's data folder; fails when neither XDG_DATA_HOME (absolute) nor HOME is set.
[[nodiscard]] Result<std::filesystem::path> layer_data_folder();

// Refuses a folder that, mounted over, would cover the user's own files or the system's: with
// "Enregistrement de {root} : {cause}", the cause one of
//   "c'est le dossier personnel"                      the home folder ($HOME) itself
//   "il contient le dossier personnel"                one of the home folder's ancestors
//   "il contient le dossier {} de l'utilisateur"      the user's configuration, data, cache or
//                                                     runtime folder ($XDG_CONFIG_HOME,
//                                                     $XDG_DATA_HOME, $XDG_CACHE_HOME,
//                                                     $XDG_RUNTIME_DIR or their defaults), or
//                                                     a folder holding one
//   "il contient le dossier {} des fichiers cloud"    the layer's data folder or a folder
//                                                     holding it (a folder inside it too)
//   "dossier du système"                              /, the system's top folders (/usr,
//                                                     /home, /tmp, ...), and any folder inside
//                                                     /usr, /etc, /boot, /dev, /proc, /sys and
//                                                     the folders of programs and libraries
// Folders are compared in their canonical form (symbolic links followed as far as the path
// exists). Touches nothing.
[[nodiscard]] Result<void> check_sync_root_place(const std::filesystem::path& root);

// The registration of `id`: none when `id` is not registered; an error when the record exists
// but cannot be read.
[[nodiscard]] Result<std::optional<SyncRootInfo>> sync_root_info(std::string_view id);

// Registers `registration`, replacing an earlier record of the same id (its backing store is
// kept). Creates the synchronised folder when it is missing. Refused when the path is not
// absolute, not valid UTF-8, refused by check_sync_root_place, or lies inside or around the
// folder of another registration.
[[nodiscard]] Result<void> register_sync_root(const SyncRootRegistration& registration);

// Removes the registration of `id`; nothing to do when it is not registered. A connection of
// this process to that folder is released first; a folder that another program has connected
// is refused. Every file on this computer stays in the folder where it is, as a plain file
// without the layer's attributes, and every folder stays; only what the layer added goes: the
// dehydrated placeholders (content that was never on this computer) and the layer's records.
// A registration of the older layout first moves its store back into the folder (see
// connect_sync_root); a file that cannot be copied whole (another file system, without room)
// fails the unregistration with "Copie de {path} : {cause}" and stays in the store, still
// registered, for the next attempt.
[[nodiscard]] Result<void> unregister_sync_root(std::string_view id);

}  // namespace velto::cloudfiles
