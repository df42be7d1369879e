/*
 * Reads and writes the settings file as JSON. Loading parses the bytes under rules on repeated
 * keys, maps the record to four fields and converts each one; a failure there ends in default
 * settings and a warning, not in an error to the caller. Saving builds the whole text first, then
 * makes the folder and replaces the file, and does report errors. Both directions keep an unset
 * value apart from an empty one.
 */
#include "app/config_file.h"

#include <fmt/format.h>

#include <array>
#include <cstdio>

#include "app/folders.h"
#include "drive-core/base/utf8.h"
#include "private_file.h"

namespace velto::app {
namespace fs = std::filesystem;

namespace {

using Ordered = nlohmann::ordered_json;

// The pause object of the settings: under "pause" in the object form, the fourth value in the
// array form.
bool is_pause_object(const json::ValuePath& path) {
  return path.size() == 1 &&
         (path[0] == json::PathStep{"pause"} || path[0] == json::PathStep{std::size_t{3}});
}

const json::ParseRules kSettingsRules{
    .max_levels = 127,
    .refuse_repeat =
        [](const json::ValuePath& path, std::string_view key) {
          // The empty path is the top-level record: repeats of its four known keys are refused
          // there, while repeats of an unknown key are let through.
          if (path.empty()) {
            return key == "username" || key == "root" || key == "exclusions" || key == "pause";
          }
          return is_pause_object(path) && (key == "kind" || key == "until");
        },
};

// Order matters: deserialize_config reads these by index, and is_pause_object expects the pause at
// index 3.
constexpr std::array<json::FieldSpec, 4> kSettingsFields = {{
    {"username", json::Presence::OptionalInObject},
    {"root", json::Presence::OptionalInObject},
    {"exclusions", json::Presence::Optional},
    {"pause", json::Presence::Optional},
}};

// A manual pause is written without "until", which deserialize_pause accepts as well as a null
// there.
Ordered pause_object(const sync::Pause& pause) {
  Ordered object = Ordered::object();
  if (pause.kind == sync::PauseKind::Manual) {
    object["kind"] = "manual";
  } else {
    object["kind"] = "until";
    object["until"] = pause.until;
  }
  return object;
}

// Absent and null both give no list, which new_app_state leaves unapplied; an empty array is a
// list and does get applied.
Result<std::optional<std::vector<std::string>>> read_exclusions(const json::Value* value) {
  if (value == nullptr || value->is_null()) return std::optional<std::vector<std::string>>();
  auto patterns = VELTO_TRY(json::to_list(
      *value, "exclusions", [](const json::Value& v) { return json::to_text(&v, "exclusions"); }));
  return std::optional<std::vector<std::string>>(std::move(patterns));
}

void warn(const std::string& line) { fmt::print(stderr, "{}\n", line); }

}  // namespace

Result<std::string> serialize_config(const Config& config) {
  Ordered document = Ordered::object();
  document["username"] = config.username ? Ordered(*config.username) : Ordered(nullptr);
  if (config.root) {
    // An invalid root fails the save, because the replacement done by dump below would turn it
    // into a different path. User name and patterns do get that replacement.
    if (utf8::first_error(config.root->native())) {
      return fail("path contains invalid UTF-8 characters");
    }
    document["root"] = config.root->native();
  } else {
    document["root"] = nullptr;
  }
  if (config.exclusions) {
    Ordered patterns = Ordered::array();
    for (const std::string& pattern : *config.exclusions) patterns.push_back(pattern);
    document["exclusions"] = std::move(patterns);
  } else {
    document["exclusions"] = nullptr;
  }
  document["pause"] = config.pause ? pause_object(*config.pause) : Ordered(nullptr);
  return document.dump(2, ' ', /*ensure_ascii=*/false, Ordered::error_handler_t::replace);
}

Result<sync::Pause> deserialize_pause(const json::Value& value) {
  if (!value.is_object()) {
    return fail(
        fmt::format("type invalide pour « pause » : {}, un objet attendu", json::describe(value)));
  }
  const std::string kind = VELTO_TRY(json::to_text(json::member(value, "kind"), "kind"));
  const json::Value* until = json::member(value, "until");
  if (kind == "until") {
    const std::uint64_t end = VELTO_TRY(json::to_u64(until, "until"));
    return sync::Pause::until_time(end);
  }
  if (kind == "manual") {
    // {"kind":"manual","until":5} is refused rather than having its end time ignored.
    if (until != nullptr && !until->is_null()) {
      return fail(
          fmt::format("valeur invalide pour « until » : {}, null attendu pour une pause "
                      "manuelle",
                      json::describe(*until)));
    }
    return sync::Pause::manual();
  }
  return fail(
      fmt::format("valeur invalide pour « kind » : « {} », « manual » ou « until » attendu", kind));
}

Result<std::optional<sync::Pause>> deserialize_optional_pause(const json::Value& value) {
  if (value.is_null()) return std::optional<sync::Pause>();
  auto pause = VELTO_TRY(deserialize_pause(value));
  return std::optional<sync::Pause>(pause);
}

Result<Config> deserialize_config(std::string_view bytes) {
  const json::Value document = VELTO_TRY(json::parse_value(bytes, kSettingsRules));
  const auto fields =
      VELTO_TRY(json::record_fields(document, "un objet de réglages", kSettingsFields));
  Config config;
  config.username = VELTO_TRY(json::to_optional_text(fields[0], "username"));
  auto root = VELTO_TRY(json::to_optional_text(fields[1], "root"));
  if (root) config.root = fs::path(std::move(*root));
  config.exclusions = VELTO_TRY(read_exclusions(fields[2]));
  if (fields[3] != nullptr) config.pause = VELTO_TRY(deserialize_optional_pause(*fields[3]));
  return config;
}

Config load_config() {
  const fs::path path = config_path();
  auto bytes = read_whole_file(path);
  if (!bytes) {
    warn(fmt::format("avertissement : réglages illisibles ({})", bytes.error().chain_text()));
    return {};
  }
  if (!bytes->has_value()) return {};
  auto config = deserialize_config(**bytes);
  if (config) return std::move(*config);

  // The next save replaces the file: keep what the user may have written by hand.
  fs::path copy = path;
  // config.json becomes config.json.illisible; the name is fixed, so a later unreadable file takes
  // the place of an earlier copy.
  copy += ".illisible";
  const std::string cause = config.error().chain_text();
  if (auto kept = write_file_atomically(copy, **bytes); kept) {
    warn(fmt::format("avertissement : réglages illisibles ({}), copie gardée dans {}", cause,
                     copy.native()));
  } else {
    warn(fmt::format("avertissement : réglages illisibles ({}), copie impossible dans {} : {}",
                     cause, copy.native(), kept.error().chain_text()));
  }
  return {};
}

Result<ConfigSaved> save_config(const Config& config) {
  // Serialised before anything on disk is touched: a refused root leaves folder and file as they
  // were.
  const std::string text = VELTO_TRY(serialize_config(config));
  fs::path path = config_path();
  VELTO_TRY(create_private_folder(path.parent_path()));
  // A settings file that is a link (into a folder of dotfiles, say) stays one: what it points
  // to is replaced, as a write in place would have done.
  std::error_code error;
  if (fs::is_symlink(path, error)) {
    // When the link cannot be resolved, `path` stays the link's own path and the write goes there.
    fs::path target = fs::weakly_canonical(path, error);
    if (!error) path = std::move(target);
  }
  FileWritten written = VELTO_TRY(write_file_atomically(path, text));
  return ConfigSaved{.unsynced = std::move(written.unsynced)};
}

}  // namespace velto::app
