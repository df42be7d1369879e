/*
 * Hands out constants from the build settings headers: one manifest address, the count
 * Updater::create accepts, the public key and the program version.
 */
#include "platform/updater/update_settings.h"

#include "build_update_settings.h"
#include "drive-core/api/build_settings.h"

namespace velto::updater {

UpdateSettings compiled_update_settings() {
  return UpdateSettings{.endpoints = {std::string(api::build::kUpdateManifestUrl)},
                        .pubkey = std::string(build::kUpdatePublicKey)};
}

std::string_view program_version() { return build::kProgramVersion; }

}  // namespace velto::updater
