// Installing a verified package into a per-user install (platform/desktop/install_layout.h) and
// switching to it in one rename:
//   1. an exclusive flock on {install}/.update.lock, held to the end, so installs take turns
//      (the on-demand check and the periodic one may both get here);
//   2. what a killed install left behind is removed (versions/.staging-*, .current-*);
//   3. unless versions/{version}/velto-drive already holds these very bytes, they are written to
//      versions/.staging-XXXXXX/velto-drive (0755) and synced, and the staging folder is renamed
//      to versions/{version} (or, when that folder exists, its program is renamed over the old
//      one);
//   4. a new link to versions/{version} is renamed over `current`, and the install folder synced;
//   5. the version `current` named before is kept, and every other version folder removed.
// At every moment `current` names a whole program: an interrupted install leaves the old one in
// use. Blocking; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "drive-core/base/bytes.h"
#include "drive-core/base/error.h"
#include "platform/desktop/install_layout.h"

namespace velto::updater {

struct InstalledVersion {
  std::string version;
  std::filesystem::path program;  // {install}/versions/{version}/velto-drive
  // The version `current` named before the switch, when it was another one (kept).
  std::optional<std::string> replaced{};
  bool written = false;  // false: these bytes were already in place and were not written again
};

// Installs `package` as `version`, a semantic version's text (a single path component), and
// makes it current. Fails with "Installation de la version {version} impossible" followed by
// the cause; `current` then still names the version it named before.
[[nodiscard]] Result<InstalledVersion> install_package(const desktop::InstallLayout& install,
                                                       std::string_view version, ByteView package);

}  // namespace velto::updater
