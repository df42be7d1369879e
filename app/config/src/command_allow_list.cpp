/*
 * Turns permission references such as "core:app:default" into the allow list that command calls
 * are decided against. A Resolution walks the catalogue: a reference names a set or a single
 * permission, sets expand recursively, and each permission reached writes its commands and scopes
 * into one shared grant. resolve_grant runs its references through the same Resolution, so what
 * two of them share is applied once, and then moves the grant out. main_window_grant is that walk
 * with a fixed list of references, and url_patterns reads address scopes back out of their JSON
 * form.
 */
#include "app/config/command_allow_list.h"

#include <fmt/format.h>

#include <set>
#include <utility>

#include "drive-core/base/fatal.h"

namespace velto::config {
namespace {

constexpr std::string_view kCorePrefix = "core:";

// The plugin name under which an entry's commands are keyed: "core:app" → "app".
std::string_view plugin_name(std::string_view entry_identifier) {
  if (entry_identifier.starts_with(kCorePrefix)) entry_identifier.remove_prefix(kCorePrefix.size());
  return entry_identifier;
}

void append(std::vector<nlohmann::json>& to, const std::vector<nlohmann::json>& values) {
  to.insert(to.end(), values.begin(), values.end());
}

class Resolution {
 public:
  Resolution(const PermissionCatalogue& catalogue, const GrantedCommand& record)
      : catalogue_(catalogue), record_(record) {}

  Result<void> reach(std::string_view reference) {
    // The last colon splits, as entry names can hold colons themselves: "core:app:default" gives
    // entry "core:app" and identifier "default", while "core:default" gives entry "core".
    const std::size_t colon = reference.rfind(':');
    if (colon == std::string_view::npos) {
      return fail(fmt::format("Référence de permission sans module : {}", reference));
    }
    const std::string_view entry_identifier = reference.substr(0, colon);
    const auto entry = catalogue_.find(entry_identifier);
    if (entry == catalogue_.end()) {
      return fail(fmt::format("Module de permissions inconnu : {}", reference));
    }
    return reach_in(entry->first, entry->second, reference.substr(colon + 1));
  }

  CommandAllowList take() && { return std::move(grant_); }

 private:
  Result<void> reach_in(const std::string& entry_identifier, const PluginPermissions& entry,
                        std::string_view identifier) {
    const PermissionGroup* group = nullptr;
    // Sets are looked up before permissions, so a set hides a permission of the same name. Without
    // a default_group, "default" is searched like any other identifier.
    if (identifier == "default" && entry.default_group) {
      group = &*entry.default_group;
    } else if (const auto found = entry.groups.find(identifier); found != entry.groups.end()) {
      group = &found->second;
    }
    if (group != nullptr) return expand(entry_identifier, entry, *group);

    const auto permission = entry.permissions.find(identifier);
    if (permission == entry.permissions.end()) {
      return fail(fmt::format("Permission inconnue : {}:{}", entry_identifier, identifier));
    }
    return apply(entry_identifier, permission->second);
  }

  Result<void> expand(const std::string& entry_identifier, const PluginPermissions& entry,
                      const PermissionGroup& group) {
    // Each set once: a set reached again adds nothing, and sets naming each other end here.
    if (!reached_groups_.insert(&group).second) return {};
    for (const std::string& member : group.members) {
      // A member with a colon is a full reference into another entry ("core:path:default"); one
      // without, such as "allow-open", belongs to the entry being expanded.
      if (member.find(':') != std::string::npos) {
        VELTO_TRY(reach(member));
      } else {
        VELTO_TRY(reach_in(entry_identifier, entry, member));
      }
    }
    return {};
  }

  Result<void> apply(const std::string& entry_identifier, const PermissionEntry& permission) {
    if (!reached_permissions_.insert(&permission).second) return {};
    const std::string_view plugin = plugin_name(entry_identifier);
    const bool has_scope = permission.scope_allowed || permission.scope_denied;
    // Scopes are stored per plugin, not per command, so a permission that joins a scope to allowed
    // commands is refused, before any of its commands are written.
    if (!permission.commands_allowed.empty() && has_scope) {
      return fail(fmt::format("Portée de commande non prise en charge : {}:{}", entry_identifier,
                              permission.identifier));
    }
    for (const std::string& command : permission.commands_allowed) {
      add(grant_.allowed_commands, plugin, command);
    }
    for (const std::string& command : permission.commands_denied) {
      add(grant_.denied_commands, plugin, command);
    }
    if (permission.commands_allowed.empty() && has_scope) {
      // operator[] creates the plugin's set on first use; later permissions of the same plugin
      // append to it.
      ScopeSet& scope = grant_.global_scopes[std::string(plugin)];
      if (permission.scope_allowed) append(scope.allow, *permission.scope_allowed);
      if (permission.scope_denied) append(scope.deny, *permission.scope_denied);
    }
    return {};
  }

  // Two permissions of one entry may name the same command ("allow-ask" and "allow-message"
  // both allow `message`); the key keeps its one record.
  void add(CommandRecords& records, std::string_view plugin, std::string_view command) {
    // "open" of dialog becomes "plugin:dialog|open". Each value is a copy of the same record_, so
    // keeping the first on a repeat loses nothing.
    records.try_emplace(fmt::format("plugin:{}|{}", plugin, command),
                        std::vector<GrantedCommand>{record_});
  }

  // Held by reference, so catalogue and record must outlive the Resolution.
  const PermissionCatalogue& catalogue_;
  const GrantedCommand& record_;
  CommandAllowList grant_;
  // Identity is the address inside the catalogue, which must therefore stay unchanged during the
  // walk.
  std::set<const PermissionGroup*> reached_groups_;
  std::set<const PermissionEntry*> reached_permissions_;
};

}  // namespace

Result<CommandAllowList> resolve_grant(const PermissionCatalogue& catalogue,
                                       std::span<const std::string_view> references,
                                       const GrantedCommand& record) {
  Resolution resolution(catalogue, record);
  for (std::string_view reference : references) VELTO_TRY(resolution.reach(reference));
  return std::move(resolution).take();
}

CommandAllowList main_window_grant(const PermissionCatalogue& catalogue) {
  // "core:default" pulls in the default sets of the nine core entries; dialog adds just open, not
  // message or save; updater is not granted at all.
  constexpr std::string_view kReferences[] = {"core:default", "autostart:default",
                                              "dialog:allow-open", "opener:default"};
  const GrantedCommand record{.context = CallContext::local(), .windows = {"main"}};
  Result<CommandAllowList> grant = resolve_grant(catalogue, kReferences, record);
  // The references are fixed in the code, so a failure means that they and the catalogue disagree.
  // fatal must not return: the next line dereferences grant.
  if (!grant) fatal(fmt::format("autorisations de la fenêtre : {}", grant.error().chain_text()));
  return std::move(*grant);
}

Result<std::vector<std::string>> url_patterns(std::span<const nlohmann::json> values) {
  std::vector<std::string> patterns;
  patterns.reserve(values.size());
  for (const nlohmann::json& value : values) {
    // Exactly one key, "url", with a string value is accepted: {"url": "tel:*"} yields "tel:*". An
    // extra key fails the whole list instead of being ignored.
    const auto url = value.is_object() && value.size() == 1 ? value.find("url") : value.end();
    if (url == value.end() || !url->is_string()) {
      return fail(fmt::format("Valeur de portée d'adresse illisible : {}", value.dump()));
    }
    patterns.push_back(url->get<std::string>());
  }
  return patterns;
}

}  // namespace velto::config
