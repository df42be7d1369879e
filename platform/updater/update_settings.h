// The updater's settings, values of the build: where the manifest lies and which key signs the
// packages.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velto::updater {

struct UpdateSettings {
  // The manifest's address: one, https (plain http only to loopback, for tests), whose path
  // ends in "/latest.json".
  std::vector<std::string> endpoints;
  // The update-signing public key: the base64 of the two-line public-key file, 152 characters.
  std::string pubkey;
  // Kept with the others, as the publishing side writes the record; means nothing on Linux,
  // where installing is the switch of a per-user install.
  std::string windows_install_mode = "passive";
};

// The settings of this build: the cache variables VELTO_UPDATE_MANIFEST_URL and
// VELTO_UPDATE_PUBKEY (empty unless the build was given one; the updater then refuses them).
UpdateSettings compiled_update_settings();

// This build's version, the project's ("0.2.1"): the version the updater compares with the
// manifest's.
std::string_view program_version();

}  // namespace velto::updater
