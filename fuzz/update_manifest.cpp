// The update manifest over "{platform}\n{JSON text}". A manifest read is a strict JSON object
// whose `version` reads as that version; written back with its package under `platforms`, or
// at the top level, it reads back as itself. A refusal says the manifest is unreadable, or
// names the platform it has no package for. The package's signature goes on to its reader.
#include "platform/updater/update_manifest.h"

#include <string>

#include "drive-core/base/fatal.h"
#include "drive-core/base/json.h"
#include "drive-core/base/utf8.h"
#include "fuzz/fuzz_target.h"
#include "platform/updater/package_signature.h"

using velto::check_invariant;
namespace json = velto::json;
namespace updater = velto::updater;

namespace {

bool same(const updater::UpdateManifest& a, const updater::UpdateManifest& b) {
  return a.version.text() == b.version.text() && a.notes == b.notes && a.pub_date == b.pub_date &&
         a.package.url == b.package.url && a.package.signature == b.package.signature;
}

json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

json::Value package_value(const updater::PackageLocation& package) {
  return {{"url", package.url}, {"signature", package.signature}};
}

// The manifest with its package under `platforms`, or (`single`) at the top level.
std::string write_manifest(const updater::UpdateManifest& m, std::string_view platform,
                           bool single) {
  json::Value document = {{"version", m.version.text()},
                          {"notes", optional_text(m.notes)},
                          {"pub_date", optional_text(m.pub_date)}};
  if (single) {
    document.update(package_value(m.package));
  } else {
    document["platforms"] = {{std::string(platform), package_value(m.package)}};
  }
  return document.dump();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto fields = velto::fuzz::split_fields(velto::fuzz::input_text(data, size), '\n', 2);
  const std::string_view platform = fields[0];
  const std::string_view text = fields[1];
  const auto manifest = updater::read_update_manifest(text, platform);
  if (!manifest) {
    const std::string why = manifest.error().chain_text();
    check_invariant(why.starts_with("Manifeste de mise à jour illisible") ||
                        why == "Manifeste de mise à jour sans paquet pour " + std::string(platform),
                    "refus du manifeste d'un autre texte");
    return 0;
  }
  const auto document = json::parse_strict(text);
  check_invariant(document && document->is_object(), "manifeste lu d'un JSON refusé");
  const auto version = updater::SemanticVersion::parse(document->at("version").get<std::string>());
  check_invariant(version && version->text() == manifest->version.text(),
                  "version du manifeste lue autrement");
  for (bool single : {false, true}) {
    // A platform name that is not UTF-8 cannot be a key of the JSON written.
    if (!single && velto::utf8::first_error(platform)) continue;
    const auto again =
        updater::read_update_manifest(write_manifest(*manifest, platform, single), platform);
    check_invariant(again && same(*again, *manifest), "le manifeste écrit ne se relit pas");
  }
  (void)updater::PackageSignature::from_manifest(manifest->package.signature);
  return 0;
}

void velto::fuzz::write_seeds(Seeds& seeds) {
  const std::string linux_platform(updater::kUpdatePlatform);
  auto manifest = [](std::string version, std::optional<std::string> notes,
                     std::optional<std::string> date, std::string url, std::string signature) {
    auto parsed = updater::SemanticVersion::parse(version);
    check_invariant(parsed.has_value(), "version d'un germe");
    return updater::UpdateManifest{
        *parsed, std::move(notes), std::move(date), {std::move(url), std::move(signature)}};
  };
  const std::pair<std::string, updater::UpdateManifest> manifests[] = {
      {"plain", manifest("0.2.2", "Corrections", "2026-12-16T10:00:00Z",
                         "https://x.example/velto-drive", "bGludXg=")},
      {"pre-release",
       manifest("1.0.0-rc.1+build.7", std::nullopt, std::nullopt, "https://x.example/p", "cw==")},
      {"unicode-notes", manifest("0.3.0", "Été ☃\n« notes »", "hier", "u", "")},
  };
  for (const auto& [name, m] : manifests) {
    seeds.add(name, linux_platform + "\n" + write_manifest(m, linux_platform, false));
    seeds.add(name + "-single", linux_platform + "\n" + write_manifest(m, linux_platform, true));
  }
  const std::pair<std::string, std::string> texts[] = {
      {"both-forms",
       R"({"version":"0.2.2","platforms":{"windows-x86_64":{"url":"w","signature":"d2lu"},"linux-x86_64":{"url":"l","signature":"bGludXg="}},"url":"i","signature":"aWdub3JlZA==","extra":[1,2]})"},
      {"html", "<html>503</html>"},
      {"empty", ""},
      {"array", R"(["0.2.2"])"},
      {"no-version", R"({"url":"https://x/p","signature":"cw=="})"},
      {"version-number", R"({"version":22,"url":"https://x/p","signature":"cw=="})"},
      {"version-short", R"({"version":"0.2","url":"https://x/p","signature":"cw=="})"},
      {"version-twice",
       R"({"version":"0.2.2","version":"0.2.0","url":"https://x/p","signature":"cw=="})"},
      {"notes-number", R"({"version":"0.2.2","notes":5,"url":"https://x/p","signature":"cw=="})"},
      {"other-platform",
       R"({"version":"0.2.2","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})"},
      {"platforms-array",
       R"({"version":"0.2.2","platforms":[],"url":"https://x/p","signature":"cw=="})"},
      {"entry-text", R"({"version":"0.2.2","platforms":{"linux-x86_64":"https://x/p"}})"},
      {"entry-no-signature",
       R"({"version":"0.2.2","platforms":{"linux-x86_64":{"url":"https://x/p"}}})"},
      {"url-null", R"({"version":"0.2.2","url":null,"signature":"cw=="})"},
      {"entry-twice",
       R"({"version":"0.2.2","platforms":{"linux-x86_64":{"url":"a","signature":"b"},"linux-x86_64":{"url":"c","signature":"d"}}})"},
      {"byte-order-mark", "\xEF\xBB\xBF{\"version\":\"0.2.2\",\"url\":\"u\",\"signature\":\"s\"}"},
  };
  for (const auto& [name, text] : texts) seeds.add(name, linux_platform + "\n" + text);
  seeds.add("empty-platform",
            "\n{\"version\":\"0.2.2\",\"platforms\":{\"\":{\"url\":\"u\",\"signature\":\"s\"}}}");
}
