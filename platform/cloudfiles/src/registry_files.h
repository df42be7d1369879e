// Where the registry keeps its records and each registration's own data:
//   {data}/roots/{key}/registration.json   the record (0600)
//   {data}/roots/{key}/identities/         side files of large identities
//   {data}/roots/{key}/stand-in            the regular file that the links of cloud-only files
//                                          lead through while nothing is mounted
//                                          (stand_in_files.h)
//   {data}/roots/{key}/folder.lock         held while the folder's cloud-only files are changed
//                                          with nothing serving the folder (folder_lock.h)
//   {data}/roots/{key}/cloud-only          an earlier version's record of the cloud-only files
//                                          while nothing was mounted, read once at the next
//                                          connect (cloud_only_records.h)
//   {data}/roots/{key}/store/              the backing store of an older layout, where the
//                                          folder's entries lived while it was mounted; moved
//                                          back into the folder at its next connect
// {key} is a hash of the identity, so that no identity text ever becomes a path.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "drive-core/base/error.h"
#include "mount.h"
#include "platform/cloudfiles/sync_root_registry.h"

namespace velto::cloudfiles::detail {

struct RegistrationFolder {
  std::filesystem::path folder;

  [[nodiscard]] std::filesystem::path record() const { return folder / "registration.json"; }
  [[nodiscard]] MountPaths mount_paths(const std::filesystem::path& root) const {
    return {root,
            folder / "identities",
            folder / "store",
            folder / "cloud-only",
            folder / "stand-in",
            folder / "folder.lock"};
  }
};

Result<RegistrationFolder> registration_folder(std::string_view id);

struct FoundRegistration {
  SyncRootInfo info;
  RegistrationFolder folder;
};

// Every readable registration (unreadable records are skipped).
Result<std::vector<FoundRegistration>> all_registrations();

}  // namespace velto::cloudfiles::detail
