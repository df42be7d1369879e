// Where the registry keeps its records and each registration's folders:
//   {data}/roots/{key}/registration.json   the record (0600)
//   {data}/roots/{key}/store/              the backing store
//   {data}/roots/{key}/staging/{0-7}/      placeholders being prepared, by thread
//   {data}/roots/{key}/identities/         side files of large identities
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
    return {root, folder / "store", folder / "staging", folder / "identities"};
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
