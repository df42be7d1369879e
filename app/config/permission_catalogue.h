// The shell's permission catalogue: for every core module and plugin of the window's shell, one
// permission that allows and one that denies each of its commands, and the default set that a
// grant names when it names the module's default.
//
// The catalogue is compiled-in data. It is built once, on the thread that builds the program's
// settings, before the window exists, and is read-only afterwards: any thread may read it then,
// no lock. Every text in it is an owned copy.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace velto::config {

// One permission of a module. Identifiers are "allow-" or "deny-" followed by the command name
// with every "_" written "-"; two modules may use the same identifier for different permissions,
// so a permission is named by module and identifier together.
struct PermissionEntry {
  std::string identifier{};
  std::optional<std::string> description{};  // absent in every permission of the catalogue
  std::vector<std::string> commands_allowed{};
  std::vector<std::string> commands_denied{};
  // Scope values ({"url": pattern} for the opener) the permission brings with it.
  std::optional<std::vector<nlohmann::json>> scope_allowed{};
  std::optional<std::vector<nlohmann::json>> scope_denied{};
  // Platforms the permission is limited to, one code each, and the permission's revision
  // (non-zero when present). Absent in every permission of the catalogue.
  std::optional<std::vector<std::uint8_t>> platforms{};
  std::optional<std::uint64_t> version{};
};

// A named set of permissions. A member is either a permission of the set's own module, by its
// bare identifier ("allow-enable"), or the set of another module, qualified by that module's
// identifier ("core:app:default").
struct PermissionGroup {
  std::string identifier{};
  std::string description{};           // the empty text in every set of the catalogue
  std::vector<std::string> members{};  // in the order stored, not sorted
};

// Maps of the catalogue are ordered by the bytes of their keys; lookups take any text.
template <class Value>
using ByIdentifier = std::map<std::string, Value, std::less<>>;

// One module's or plugin's entry.
struct PluginPermissions {
  std::optional<PermissionGroup> default_group{};  // identifier "default" in every entry
  std::optional<nlohmann::json> scope_schema{};    // absent in every entry
  ByIdentifier<PermissionEntry> permissions{};     // each key equals its permission's identifier
  ByIdentifier<PermissionGroup> groups{};          // empty in every entry
};

// Keyed by plugin identifier: "autostart", "core", "core:app", ... "updater". The shell core is
// "core"; each of its modules is "core:" followed by the module name.
using PermissionCatalogue = ByIdentifier<PluginPermissions>;

// Builds the catalogue: 14 entries, 178 commands, 361 permissions. Cannot fail; a key written
// twice in the tables is a broken build and stops the program.
PermissionCatalogue build_permission_catalogue();

}  // namespace velto::config
