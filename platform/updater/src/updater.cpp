/*
 * Finds a newer version, then downloads, verifies and installs it. Updater::create checks the
 * settings and fills in missing paths, check compares the manifest's version with the running one,
 * and download_and_install takes the update that check returned. install_package runs only once
 * verify_package has accepted the downloaded bytes. After that, restart_target gives the path to
 * start.
 */
#include "platform/updater/updater.h"

#include <fmt/format.h>
#include <stdlib.h>

#include <system_error>

#include "drive-core/api/fetch_url.h"
#include "platform/desktop/install_layout.h"

namespace velto::updater {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kManifestFileName = "/latest.json";

std::unexpected<Error> invalid_settings(std::string_view cause) {
  return fail(fmt::format("Réglages de mise à jour invalides : {}", cause));
}

// On Linux this link names the running executable. A failed read gives an empty path instead of an
// exception.
fs::path this_program() {
  std::error_code error;
  fs::path program = fs::read_symlink("/proc/self/exe", error);
  return error ? fs::path() : program;
}

// $XDG_CACHE_HOME/Velto-Drive/updates, or ~/.cache/Velto-Drive/updates; empty without either.
fs::path default_downloads() {
  const char* cache = ::getenv("XDG_CACHE_HOME");
  fs::path base;
  // A relative XDG_CACHE_HOME counts as unset: "cache" falls through to HOME, while "/tmp/c" gives
  // /tmp/c/Velto-Drive/updates.
  if (cache != nullptr && cache[0] == '/') {
    base = cache;
  } else if (const char* home = ::getenv("HOME"); home != nullptr && home[0] == '/') {
    base = fs::path(home) / ".cache";
  } else {
    // No error yet: check works without a cache folder, and download_and_install refuses the empty
    // path.
    return {};
  }
  return base / "Velto-Drive" / "updates";
}

}  // namespace

Result<Updater> Updater::create(const UpdateSettings& settings, UpdaterEnvironment environment) {
  if (settings.endpoints.size() != 1) {
    return invalid_settings(
        fmt::format("une adresse de manifeste attendue, {} données", settings.endpoints.size()));
  }
  const std::string& endpoint = settings.endpoints.front();
  // The suffix is compared with the end of the whole address, so one ending in "/latest.json?x=1"
  // is refused.
  if (!api::fetchable_address(endpoint) || !endpoint.ends_with(kManifestFileName)) {
    return invalid_settings(fmt::format("adresse de manifeste refusée : {}", endpoint));
  }
  auto key = UpdatePublicKey::from_setting(settings.pubkey);
  if (!key) return invalid_settings(key.error().chain_text());
  auto running = SemanticVersion::parse(environment.running_version);
  if (!running) return invalid_settings(running.error().chain_text());

  if (environment.program.empty()) environment.program = this_program();
  if (environment.downloads.empty()) environment.downloads = default_downloads();
  return Updater(endpoint, *key, std::move(*running), std::move(environment));
}

Result<std::optional<AvailableUpdate>> Updater::check(std::stop_token stop) const {
  const api::FetchOptions options{.max_bytes = kMaxManifestBytes,
                                  .trust_anchors = environment_.trust_anchors};
  const api::FetchedResource answer = VELTO_TRY_CONTEXT(api::fetch_url(endpoint_, options, stop),
                                                        "Manifeste de mise à jour injoignable");
  // Must come before the 2xx test, which 204 would pass, sending an empty body to the manifest
  // reader.
  if (answer.status == 204) return std::nullopt;
  if (answer.status < 200 || answer.status > 299) {
    return fail(fmt::format("Manifeste de mise à jour : HTTP {}", answer.status));
  }
  UpdateManifest manifest =
      VELTO_TRY(read_update_manifest(as_text(answer.body), environment_.platform));
  // Only a higher version is offered: when 0.2.2 is running, a manifest for 0.2.2 or 0.2.1 gives
  // none and 0.2.3 gives an update.
  if (compare_precedence(manifest.version, running_) <= 0) return std::nullopt;
  std::string version = manifest.version.text();
  return AvailableUpdate{std::move(version), std::move(manifest)};
}

Result<InstalledVersion> Updater::download_and_install(const AvailableUpdate& update,
                                                       std::stop_token stop) const {
  const auto install = desktop::InstallLayout::holding(environment_.program);
  if (!install) {
    return fail(fmt::format("Cette installation ne se met pas à jour d'elle-même : {}",
                            environment_.program.string()));
  }
  // Decoded before the download, so a malformed signature costs no transfer.
  const PackageSignature signature =
      VELTO_TRY(PackageSignature::from_manifest(update.manifest.package.signature));
  if (environment_.downloads.empty()) {
    return fail("Téléchargement de la mise à jour impossible : aucun dossier de cache");
  }
  const DownloadOptions options{.downloads = environment_.downloads,
                                .max_bytes = environment_.max_package_bytes,
                                .trust_anchors = environment_.trust_anchors};
  const DownloadedPackage package =
      VELTO_TRY(DownloadedPackage::fetch(update.manifest.package.url, options, stop));
  // The expected trusted comment is built from the update's version and this platform, which ties
  // the check to both and not just to the bytes. It has to stay ahead of install_package.
  VELTO_TRY(verify_package(package.bytes(), signature, key_,
                           package_trusted_comment(update.version, environment_.platform)));
  InstalledVersion installed =
      VELTO_TRY(install_package(*install, update.version, package.bytes()));
  return installed;
}

fs::path Updater::restart_target() const {
  if (auto install = desktop::InstallLayout::holding(environment_.program)) {
    return install->stable_program();
  }
  return environment_.program;
}

}  // namespace velto::updater
