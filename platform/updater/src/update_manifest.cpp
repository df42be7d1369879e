/*
 * Turns the text of an update manifest into an UpdateManifest or an error. The text is parsed
 * whole, then the version, notes and date are read, and last the package, taken from the entry for
 * the caller's platform or from the top level. The first step that fails ends the read, so a
 * caller never gets a partly filled manifest.
 */
#include "platform/updater/update_manifest.h"

#include <fmt/format.h>

#include "drive-core/base/json.h"

namespace velto::updater {
namespace {

const std::string kUnreadable = "Manifeste de mise à jour illisible";

// The cause goes inside and kUnreadable around it, so type errors found here carry the same
// context as those wrapped by VELTO_TRY_CONTEXT.
std::unexpected<Error> unreadable(std::string cause) {
  return fail(Error(std::move(cause)).context(kUnreadable));
}

// `where` only names the place in the error text; the same reader serves a platform entry and the
// top level.
Result<PackageLocation> package_of(const json::Value& entry, std::string_view where) {
  if (!entry.is_object()) {
    return unreadable(
        fmt::format("type invalide pour {} : {}, un objet attendu", where, json::describe(entry)));
  }
  auto url = VELTO_TRY_CONTEXT(json::to_text(json::member(entry, "url"), "url"), kUnreadable);
  auto signature =
      VELTO_TRY_CONTEXT(json::to_text(json::member(entry, "signature"), "signature"), kUnreadable);
  return PackageLocation{std::move(url), std::move(signature)};
}

}  // namespace

Result<UpdateManifest> read_update_manifest(std::string_view text, std::string_view platform) {
  json::Value document = VELTO_TRY_CONTEXT(json::parse_strict(text), kUnreadable);
  if (!document.is_object()) {
    return unreadable(fmt::format("type invalide pour le manifeste : {}, un objet attendu",
                                  json::describe(document)));
  }
  std::string version_text =
      VELTO_TRY_CONTEXT(json::to_text(json::member(document, "version"), "version"), kUnreadable);
  SemanticVersion version = VELTO_TRY_CONTEXT(SemanticVersion::parse(version_text), kUnreadable);
  std::optional<std::string> notes = VELTO_TRY_CONTEXT(
      json::to_optional_text(json::member(document, "notes"), "notes"), kUnreadable);
  std::optional<std::string> pub_date = VELTO_TRY_CONTEXT(
      json::to_optional_text(json::member(document, "pub_date"), "pub_date"), kUnreadable);

  PackageLocation package;
  // When `platforms` is present it decides alone: a missing entry for this platform is an error
  // even if the top level has its own url and signature.
  if (const json::Value* platforms = json::member(document, "platforms")) {
    if (!platforms->is_object()) {
      return unreadable(fmt::format("type invalide pour « platforms » : {}, un objet attendu",
                                    json::describe(*platforms)));
    }
    const json::Value* entry = json::member(*platforms, platform);
    if (!entry) return fail(fmt::format("Manifeste de mise à jour sans paquet pour {}", platform));
    package = VELTO_TRY(package_of(*entry, fmt::format("« platforms.{} »", platform)));
  } else {
    package = VELTO_TRY(package_of(document, "le manifeste"));
  }
  return UpdateManifest{std::move(version), std::move(notes), std::move(pub_date),
                        std::move(package)};
}

}  // namespace velto::updater
