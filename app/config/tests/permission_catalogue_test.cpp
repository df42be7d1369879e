/*
 * Checks the catalogue of permissions from which window grants are resolved. Each entry is a
 * module with a map of permissions and a default set, and a permission allows or denies a command
 * or carries a scope. The tests first pin counts per entry and in total, then the shape and naming
 * that permissions share, then the few exceptions, and finally what the default sets contain and
 * what they leave out. The exact counts and the lists of omissions complement each other: a
 * permission that is added, lost or misspelt should upset at least one of them. They read one
 * catalogue, built on first use.
 */
#include "app/config/permission_catalogue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace velto::config {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// One instance serves the whole file. The pointers that find_permission returns lead into it, and
// the scope test compares such addresses, which would fail if each call built a new catalogue.
const PermissionCatalogue& catalogue() {
  static const PermissionCatalogue built = build_permission_catalogue();
  return built;
}

// Returns null both for an unknown entry and for an unknown identifier, so a negative check should
// use an entry name known to exist. Looking up with a string_view needs maps whose comparison
// accepts one; a plain std::map keyed by std::string would not compile here.
const PermissionEntry* find_permission(std::string_view plugin, std::string_view identifier) {
  const auto entry = catalogue().find(plugin);
  if (entry == catalogue().end()) return nullptr;
  const auto permission = entry->second.permissions.find(identifier);
  return permission == entry->second.permissions.end() ? nullptr : &permission->second;
}

// Counts distinct commands, not permissions. An allow and a deny for the same command count once,
// and so do dialog's ask, confirm and message, which all lead to the message command: 10
// permissions, 3 commands.
std::size_t command_count(const PluginPermissions& entry) {
  std::set<std::string> commands;
  for (const auto& [identifier, permission] : entry.permissions) {
    commands.insert(permission.commands_allowed.begin(), permission.commands_allowed.end());
    commands.insert(permission.commands_denied.begin(), permission.commands_denied.end());
  }
  return commands.size();
}

// Adds up single scope values. A missing list and an empty one both add nothing, which is why the
// totals test counts the permissions that carry a scope separately.
std::size_t scope_value_count(const PluginPermissions& entry) {
  std::size_t count = 0;
  for (const auto& [identifier, permission] : entry.permissions) {
    if (permission.scope_allowed) count += permission.scope_allowed->size();
    if (permission.scope_denied) count += permission.scope_denied->size();
  }
  return count;
}

TEST(PermissionCatalogue, EntriesInByteOrderWithTheirCountsAndTotals) {
  struct Counts {
    std::string plugin;
    std::size_t commands;
    std::size_t permissions;
    std::size_t default_members;
    std::size_t scope_values;
  };
  // Permissions are normally twice the commands, one allow and one deny each, as in core:menu with
  // 22 and 44. Dialog has 4 more for its two extra names, and opener 1 more for its default
  // addresses. The row for core has no permissions of its own, just a set naming nine other
  // entries.
  const std::vector<Counts> expected = {
      {"autostart", 3, 6, 3, 0},       {"core", 0, 0, 9, 0},
      {"core:app", 16, 32, 8, 0},      {"core:event", 4, 8, 4, 0},
      {"core:image", 5, 10, 5, 0},     {"core:menu", 22, 44, 22, 0},
      {"core:path", 8, 16, 8, 0},      {"core:resources", 1, 2, 1, 0},
      {"core:tray", 12, 24, 12, 0},    {"core:webview", 18, 36, 4, 0},
      {"core:window", 79, 158, 28, 0}, {"dialog", 3, 10, 3, 0},
      {"opener", 3, 7, 3, 4},          {"updater", 4, 8, 4, 0},
  };
  // Has to hold before the walk below, which advances the catalogue's iterator once per expected
  // row and would otherwise run past the end.
  ASSERT_EQ(catalogue().size(), expected.size());
  std::size_t commands = 0;
  std::size_t permissions = 0;
  std::size_t members = 0;
  std::size_t scoped_permissions = 0;
  auto entry = catalogue().begin();
  for (const Counts& row : expected) {
    SCOPED_TRACE(row.plugin);
    EXPECT_EQ(entry->first, row.plugin);
    EXPECT_EQ(command_count(entry->second), row.commands);
    EXPECT_EQ(entry->second.permissions.size(), row.permissions);
    ASSERT_TRUE(entry->second.default_group.has_value());
    EXPECT_EQ(entry->second.default_group->members.size(), row.default_members);
    EXPECT_EQ(scope_value_count(entry->second), row.scope_values);
    commands += command_count(entry->second);
    permissions += entry->second.permissions.size();
    members += entry->second.default_group->members.size();
    // Counts permissions, not values: the opener's four patterns sit in one permission and add 1.
    for (const auto& [identifier, permission] : entry->second.permissions) {
      if (permission.scope_allowed || permission.scope_denied) ++scoped_permissions;
    }
    ++entry;
  }
  EXPECT_EQ(commands, 178u);
  // 178 commands give 356 allow and deny permissions; dialog's ask and confirm add 4 and the
  // opener's default addresses 1, which makes 361.
  EXPECT_EQ(permissions, 361u);
  EXPECT_EQ(members, 114u);
  EXPECT_EQ(scoped_permissions, 1u);
}

// Keys, identifiers and the members that are present or absent, over every entry.
TEST(PermissionCatalogue, EveryPermissionHasTheShapeOfItsPrefix) {
  for (const auto& [plugin, entry] : catalogue()) {
    SCOPED_TRACE(plugin);
    EXPECT_FALSE(entry.scope_schema.has_value());
    EXPECT_THAT(entry.groups, IsEmpty());
    EXPECT_EQ(entry.default_group->identifier, "default");
    EXPECT_EQ(entry.default_group->description, "");
    // Both trackers start afresh for each entry, since the order is kept within an entry. The
    // empty starting text sorts before any real key.
    bool seen_deny = false;
    std::string previous;
    for (const auto& [key, permission] : entry.permissions) {
      SCOPED_TRACE(key);
      EXPECT_EQ(key, permission.identifier);
      EXPECT_GT(key, previous);  // byte order
      previous = key;
      // Commands are spelt with underscores and identifiers with hyphens, so an underscore here
      // means that a command name was used unconverted.
      EXPECT_EQ(key.find('_'), std::string::npos);
      EXPECT_FALSE(permission.description.has_value());
      EXPECT_FALSE(permission.scope_denied.has_value());
      EXPECT_FALSE(permission.platforms.has_value());
      EXPECT_FALSE(permission.version.has_value());
      if (key.starts_with("allow-")) {
        EXPECT_FALSE(seen_deny) << "allow after deny";
        // At most one, not exactly one, because the opener's allow-default-urls brings a scope and
        // no command. A deny permission has no such exception and must name one command.
        EXPECT_LE(permission.commands_allowed.size(), 1u);
        EXPECT_THAT(permission.commands_denied, IsEmpty());
      } else {
        ASSERT_TRUE(key.starts_with("deny-"));
        seen_deny = true;
        EXPECT_THAT(permission.commands_allowed, IsEmpty());
        EXPECT_EQ(permission.commands_denied.size(), 1u);
        EXPECT_FALSE(permission.scope_allowed.has_value());
      }
    }
  }
}

TEST(PermissionCatalogue, NamingRuleDerivesEachIdentifierFromItsCommand) {
  struct Case {
    std::string_view plugin;
    std::string_view identifier;
    std::vector<std::string> allows;
    std::vector<std::string> denies;
  };
  // The rule replaces each underscore with a hyphen and puts allow- or deny- in front:
  // set_visible_on_all_workspaces becomes deny-set-visible-on-all-workspaces. The identifier does
  // not include the module, so it is unique within its entry only.
  const Case cases[] = {
      {"core:menu", "allow-set-as-windows-menu-for-nsapp", {"set_as_windows_menu_for_nsapp"}, {}},
      {"core:menu", "allow-is-enabled", {"is_enabled"}, {}},
      {"core:app", "allow-exit", {"exit"}, {}},
      {"core:app", "allow-velto-version", {"velto_version"}, {}},
      {"core:webview", "allow-internal-toggle-devtools", {"internal_toggle_devtools"}, {}},
      {"core:webview", "deny-internal-toggle-devtools", {}, {"internal_toggle_devtools"}},
      {"core:window", "deny-set-visible-on-all-workspaces", {}, {"set_visible_on_all_workspaces"}},
      {"updater", "allow-download-and-install", {"download_and_install"}, {}},
      // Permissions with the same identifier in several entries allow their own entry's command.
      {"core:image", "allow-new", {"new"}, {}},
      {"core:menu", "allow-new", {"new"}, {}},
      {"core:tray", "allow-new", {"new"}, {}},
      {"autostart", "allow-is-enabled", {"is_enabled"}, {}},
      {"core:resources", "deny-close", {}, {"close"}},
      // The exceptions: permission names that are not commands, and a permission with no command.
      {"dialog", "allow-ask", {"message"}, {}},
      {"dialog", "allow-confirm", {"message"}, {}},
      {"dialog", "allow-message", {"message"}, {}},
      {"dialog", "deny-ask", {}, {"message"}},
      {"dialog", "deny-confirm", {}, {"message"}},
      {"opener", "allow-default-urls", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.plugin) + " " + std::string(c.identifier));
    const PermissionEntry* permission = find_permission(c.plugin, c.identifier);
    ASSERT_NE(permission, nullptr);
    // Whole lists are compared, so an extra command fails as much as a missing one, and an allow
    // permission must deny nothing.
    EXPECT_EQ(permission->commands_allowed, c.allows);
    EXPECT_EQ(permission->commands_denied, c.denies);
  }
  // Near misses that must not exist. The web view's command is set_webview_size, so the shorter
  // name finds nothing, and the default addresses have an allow form without a deny counterpart.
  EXPECT_EQ(find_permission("core:webview", "allow-set-size"), nullptr);
  EXPECT_NE(find_permission("core:webview", "allow-set-webview-size"), nullptr);
  EXPECT_EQ(find_permission("opener", "deny-default-urls"), nullptr);
  EXPECT_EQ(find_permission("dialog", "allow-ask-confirm"), nullptr);
}

TEST(PermissionCatalogue, TheOpenersDefaultAddressesAreTheOnlyScope) {
  const PermissionEntry* urls = find_permission("opener", "allow-default-urls");
  ASSERT_NE(urls, nullptr);
  ASSERT_TRUE(urls->scope_allowed.has_value());
  // The order counts: the resolved grant is expected to list the same four patterns in this
  // sequence.
  EXPECT_THAT(
      *urls->scope_allowed,
      ElementsAre(nlohmann::json{{"url", "mailto:*"}}, nlohmann::json{{"url", "tel:*"}},
                  nlohmann::json{{"url", "http://*"}}, nlohmann::json{{"url", "https://*"}}));
  EXPECT_FALSE(urls->scope_denied.has_value());
  for (const auto& [plugin, entry] : catalogue()) {
    for (const auto& [key, permission] : entry.permissions) {
      // Told apart by address, not by identifier, because identifiers repeat between entries.
      if (&permission == urls) continue;
      EXPECT_FALSE(permission.scope_allowed.has_value()) << key;
    }
  }
}

TEST(PermissionCatalogue, DefaultSetsKeepTheirOrderAndNameOnlyExistingAllowPermissions) {
  // Members of core are full references to other entries' default sets, while the entries below
  // name permissions of their own without a module.
  EXPECT_THAT(catalogue().at("core").default_group->members,
              ElementsAre("core:path:default", "core:event:default", "core:window:default",
                          "core:webview:default", "core:app:default", "core:image:default",
                          "core:resources:default", "core:menu:default", "core:tray:default"));
  // Not in byte order, unlike the permissions map: the set keeps the sequence it was given, and
  // ElementsAre checks it.
  EXPECT_THAT(catalogue().at("core:app").default_group->members,
              ElementsAre("allow-version", "allow-name", "allow-velto-version", "allow-identifier",
                          "allow-bundle-type", "allow-register-listener", "allow-remove-listener",
                          "allow-supports-multiple-windows"));
  EXPECT_THAT(catalogue().at("opener").default_group->members,
              ElementsAre("allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"));
  EXPECT_THAT(catalogue().at("dialog").default_group->members,
              ElementsAre("allow-message", "allow-save", "allow-open"));

  for (const auto& [plugin, entry] : catalogue()) {
    for (const std::string& member : entry.default_group->members) {
      SCOPED_TRACE(plugin + " " + member);
      // Searches from the end because entry names contain colons themselves: "core:path:default"
      // splits into "core:path" and "default", where the first colon would give "core".
      const std::size_t colon = member.rfind(':');
      if (colon != std::string::npos) {
        const auto named = catalogue().find(member.substr(0, colon));
        ASSERT_NE(named, catalogue().end());
        EXPECT_EQ(member.substr(colon + 1), "default");
      } else {
        // A member without a colon belongs to the same entry. It must be an allow permission, so
        // no default set denies anything, and it must exist under that exact spelling.
        EXPECT_TRUE(member.starts_with("allow-"));
        EXPECT_TRUE(entry.permissions.contains(member));
      }
    }
  }
}

// Catches a default set that misses a member, or one whose member is misspelt.
TEST(PermissionCatalogue, AllowPermissionsOutsideTheDefaultSets) {
  // Allow permissions that a default set leaves out, in byte order because they are compared with
  // a walk over the sorted map. The sizes agree with the counts: core:app has 16 commands and 8
  // default members, which leaves 8, and core:webview has 18 and 4, which leaves 14.
  const std::map<std::string, std::vector<std::string>> outside = {
      {"core:app",
       {"allow-app-hide", "allow-app-show", "allow-default-window-icon", "allow-exit",
        "allow-fetch-data-store-identifiers", "allow-remove-data-store", "allow-set-app-theme",
        "allow-set-dock-visibility"}},
      {"core:webview",
       {"allow-clear-all-browsing-data", "allow-create-webview", "allow-create-webview-window",
        "allow-print", "allow-reparent", "allow-set-webview-auto-resize",
        "allow-set-webview-background-color", "allow-set-webview-focus",
        "allow-set-webview-position", "allow-set-webview-size", "allow-set-webview-zoom",
        "allow-webview-close", "allow-webview-hide", "allow-webview-show"}},
      {"dialog", {"allow-ask", "allow-confirm"}},
      {"opener", {"allow-open-path"}},
  };
  for (const auto& [plugin, entry] : catalogue()) {
    SCOPED_TRACE(plugin);
    const std::set<std::string> members(entry.default_group->members.begin(),
                                        entry.default_group->members.end());
    std::vector<std::string> not_members;
    for (const auto& [key, permission] : entry.permissions) {
      // Deny permissions are passed over, since no default set is expected to hold one.
      if (key.starts_with("allow-") && !members.contains(key)) not_members.push_back(key);
    }
    if (plugin == "core:window") {
      // Every command that shows, hides, moves, resizes, creates, closes or changes the window.
      const std::set<std::string> others = {"allow-center",
                                            "allow-close",
                                            "allow-create",
                                            "allow-destroy",
                                            "allow-hide",
                                            "allow-maximize",
                                            "allow-minimize",
                                            "allow-request-user-attention",
                                            "allow-show",
                                            "allow-start-dragging",
                                            "allow-start-resize-dragging",
                                            "allow-toggle-maximize",
                                            "allow-unmaximize",
                                            "allow-unminimize"};
      // 79 commands less 28 default members leave 51. They are checked by count and by name
      // pattern instead of being written out, so a setter is accepted by its prefix alone.
      EXPECT_EQ(not_members.size(), 51u);
      for (const std::string& key : not_members) {
        EXPECT_TRUE(key.starts_with("allow-set-") || others.contains(key)) << key;
      }
    } else if (const auto listed = outside.find(plugin); listed != outside.end()) {
      // An exact comparison: a permission newly added to one of these entries must join either its
      // default set or the table above.
      EXPECT_EQ(not_members, listed->second);
    } else {
      // Entries missing from the table must have all their allow permissions in the default set.
      // For core this holds trivially, as it has none.
      EXPECT_THAT(not_members, IsEmpty());
    }
  }
}

}  // namespace
}  // namespace velto::config
