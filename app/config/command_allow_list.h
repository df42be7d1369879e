// The window's grant: which shell commands a page may call, from which kind of page and in
// which window, with which scopes. It is resolved from the permission catalogue, not written
// by hand, and built once with the program's settings before the window exists; read-only
// afterwards, so any thread may read it, no lock.
//
// A command key is "plugin:" + plugin name + "|" + command name ("plugin:app|version"). The
// plugin name of a core module is the module's name alone ("app" for "core:app"); that of a
// plugin is its identifier ("autostart"). The program's own commands would be keyed by their
// bare names; the window's grant holds none.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/config/permission_catalogue.h"
#include "drive-core/base/error.h"

namespace velto::config {

// Which pages a record admits: the program's own page (served from the embedded assets), or
// pages whose address matches a wildcard pattern as a whole.
struct CallContext {
  enum class Kind { Local, Remote };
  Kind kind = Kind::Local;
  std::string url_pattern{};  // Remote only

  static CallContext local() { return {}; }
  static CallContext remote(std::string url_pattern) {
    return {.kind = Kind::Remote, .url_pattern = std::move(url_pattern)};
  }
};

// One admitted form of a command. Label patterns are wildcard patterns
// (platform/desktop/wildcard_match.h): every text is a valid pattern, so there is nothing to
// compile and nothing that can fail. A record admits a call when its context matches the page
// and the calling window's label matches one of `windows` or the calling web view's label one
// of `webviews`.
struct GrantedCommand {
  CallContext context{};
  std::vector<std::string> windows{};
  std::vector<std::string> webviews{};
  std::optional<std::uint64_t> scope_ref{};  // a key of CommandAllowList::command_scopes
};

// Scope values a command is held to: a value of `deny` refuses, one of `allow` admits.
struct ScopeSet {
  std::vector<nlohmann::json> allow{};
  std::vector<nlohmann::json> deny{};
};

using CommandRecords = std::map<std::string, std::vector<GrantedCommand>, std::less<>>;

struct CommandAllowList {
  CommandRecords allowed_commands{};
  CommandRecords denied_commands{};  // consulted before allowed_commands
  std::map<std::uint64_t, ScopeSet> command_scopes{};
  std::map<std::string, ScopeSet, std::less<>> global_scopes{};  // by plugin name
  // Whether the program's own commands are measured against the grant when the program's own
  // page calls them.
  bool checks_own_commands = false;
};

// Resolves catalogue references into a grant whose every key holds one copy of `record`.
// A reference is "<entry>:<set or permission>", split at its last ":" ("core:app:default" is
// the set "default" of "core:app"); a set's bare members name permissions of its own entry,
// qualified ones another entry's set. Each reached permission gives one key per command it
// allows (into allowed_commands) or denies (into denied_commands); one that allows nothing
// brings its scope values into global_scopes under its plugin name. A permission or set reached
// twice counts once. Fails on a reference that names nothing, and on a permission that allows
// commands and carries a scope (it would need a command scope, which nothing here builds):
// dropping it would grant the commands without their limits.
[[nodiscard]] Result<CommandAllowList> resolve_grant(const PermissionCatalogue& catalogue,
                                                     std::span<const std::string_view> references,
                                                     const GrantedCommand& record);

// The grant of the window "main": the default sets of "core", "autostart" and "opener" and the
// dialog's "allow-open", for the program's own page only. 98 keys, and the opener's four
// address patterns (mailto, tel, http, https) as its global scope.
CommandAllowList main_window_grant(const PermissionCatalogue& catalogue);

// The address patterns of URL scope values ({"url": pattern}). Fails on a value of any other
// form: a deny value that cannot be read must not be skipped.
[[nodiscard]] Result<std::vector<std::string>> url_patterns(std::span<const nlohmann::json> values);

}  // namespace velto::config
