// The updater facility: checks the update server for a version newer than this program, and
// downloads, verifies and installs it into the per-user install the program runs from, ready
// for a restart (program_restart.h).
//
// An Updater is an immutable value made once from the settings; `check` and
// `download_and_install` may run on any threads at once (an on-demand check beside the periodic
// one): installs take turns on the install's lock, and a version already in place is not
// written again.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

#include "drive-core/base/error.h"
#include "platform/updater/package_download.h"
#include "platform/updater/package_install.h"
#include "platform/updater/package_signature.h"
#include "platform/updater/semantic_version.h"
#include "platform/updater/update_manifest.h"
#include "platform/updater/update_settings.h"

namespace velto::updater {

// The largest manifest accepted.
inline constexpr std::size_t kMaxManifestBytes = 1u << 20;

// What the updater works on besides its settings. The defaults are this program's; tests set
// their own.
struct UpdaterEnvironment {
  std::string running_version{program_version()};
  std::string platform{kUpdatePlatform};
  // PEM bundle of the trust anchors; none for the set compiled into the program.
  std::optional<std::string> trust_anchors{};
  // The running program's file, an absolute path without links; empty: this process's.
  std::filesystem::path program{};
  // Where packages are downloaded; empty: $XDG_CACHE_HOME/Velto-Drive/updates (or
  // ~/.cache/Velto-Drive/updates).
  std::filesystem::path downloads{};
  std::size_t max_package_bytes = kMaxPackageBytes;
};

// A newer version that the manifest offers.
struct AvailableUpdate {
  std::string version;  // the manifest's version text, for instance "0.2.2"
  UpdateManifest manifest;
};

class Updater {
 public:
  // Checks the settings: one manifest address that fetch_url accepts, ending in "/latest.json",
  // and a public key that decodes. Fails with "Réglages de mise à jour invalides : {cause}".
  [[nodiscard]] static Result<Updater> create(const UpdateSettings& settings,
                                              UpdaterEnvironment environment = {});

  // GETs the manifest (at most 1 MiB). None when the server answers 204 or when the manifest's
  // version is not newer than the running one (build metadata ignored). Fails with
  // "Manifeste de mise à jour : HTTP {status}" for another status outside 2xx, "Manifeste de
  // mise à jour injoignable" followed by the transport's error, or the manifest reader's error.
  // Blocking; a stop request aborts it.
  [[nodiscard]] Result<std::optional<AvailableUpdate>> check(std::stop_token stop = {}) const;

  // Downloads the update's package into a private folder, verifies its signature over the exact
  // bytes downloaded, with the trusted comment "Velto-Drive {version} {platform}", and installs
  // those bytes as current (package_install.h); the download is removed in every case. A
  // program that does not run from a per-user install fails first with "Cette installation ne
  // se met pas à jour d'elle-même : {program}", and nothing is downloaded or changed. Blocking;
  // a stop request aborts the download.
  [[nodiscard]] Result<InstalledVersion> download_and_install(const AvailableUpdate& update,
                                                              std::stop_token stop = {}) const;

  // The program a restart starts: {install}/current/velto-drive of the running program's
  // install, or the running program itself outside one.
  [[nodiscard]] std::filesystem::path restart_target() const;

 private:
  Updater(std::string endpoint, UpdatePublicKey key, SemanticVersion running,
          UpdaterEnvironment environment)
      : endpoint_(std::move(endpoint)),
        key_(key),
        running_(std::move(running)),
        environment_(std::move(environment)) {}

  std::string endpoint_;
  UpdatePublicKey key_;
  SemanticVersion running_;
  UpdaterEnvironment environment_;
};

}  // namespace velto::updater
