// The update manifest the update server publishes as JSON:
//   {"version": "0.2.2", "notes": "…", "pub_date": "…",
//    "platforms": {"linux-x86_64": {"url": "https://…", "signature": "…"}, …}}
// or, for a server that serves one platform, `url` and `signature` at the top level and no
// `platforms`. `signature` is the base64 of the package's signature file (package_signature.h).
// Values; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "drive-core/base/error.h"
#include "platform/updater/semantic_version.h"

namespace velto::updater {

// The key of this build's packages in `platforms`.
inline constexpr std::string_view kUpdatePlatform = "linux-x86_64";

// Where the package of one platform lies, and its signature, as the manifest gives them.
struct PackageLocation {
  std::string url;
  std::string signature;
};

struct UpdateManifest {
  SemanticVersion version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  PackageLocation package;  // of the platform asked for
};

// Reads one manifest. `version` is required and must be a semantic version; `notes` and
// `pub_date` are texts, absent or null; with `platforms` (an object) the package is the entry
// `platform`, without it the top-level `url` and `signature`. Other members are skipped; a member
// given twice in one object is refused. Failures read "Manifeste de mise à jour illisible"
// followed by the cause, or "Manifeste de mise à jour sans paquet pour {platform}".
[[nodiscard]] Result<UpdateManifest> read_update_manifest(std::string_view text,
                                                          std::string_view platform);

}  // namespace velto::updater
