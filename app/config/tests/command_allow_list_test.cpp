/*
 * Checks how permission references turn into the allow list that decides which commands a window
 * may call. References such as "core:default" go through resolve_grant together with a catalogue
 * and a template record, and come out as allowed commands, denied commands and global scopes. The
 * main window's grant is compared key by key with a list written by hand, while other reference
 * lists are checked by counts and samples. The opener's scope is then followed one step further,
 * through url_patterns and the wildcard matcher, to see which addresses it lets through. Most
 * tests share one catalogue; the test of cycles and command scopes builds its own.
 */
#include "app/config/command_allow_list.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "app/config/permission_catalogue.h"
#include "platform/desktop/wildcard_match.h"

namespace velto::config {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The window's granted keys, written out by hand from the table of the grant, in byte order.
constexpr std::string_view kMainWindowKeys = R"(plugin:app|bundle_type
plugin:app|identifier
plugin:app|name
plugin:app|register_listener
plugin:app|remove_listener
plugin:app|supports_multiple_windows
plugin:app|velto_version
plugin:app|version
plugin:autostart|disable
plugin:autostart|enable
plugin:autostart|is_enabled
plugin:dialog|open
plugin:event|emit
plugin:event|emit_to
plugin:event|listen
plugin:event|unlisten
plugin:image|from_bytes
plugin:image|from_path
plugin:image|new
plugin:image|rgba
plugin:image|size
plugin:menu|append
plugin:menu|create_default
plugin:menu|get
plugin:menu|insert
plugin:menu|is_checked
plugin:menu|is_enabled
plugin:menu|items
plugin:menu|new
plugin:menu|popup
plugin:menu|prepend
plugin:menu|remove
plugin:menu|remove_at
plugin:menu|set_accelerator
plugin:menu|set_as_app_menu
plugin:menu|set_as_help_menu_for_nsapp
plugin:menu|set_as_window_menu
plugin:menu|set_as_windows_menu_for_nsapp
plugin:menu|set_checked
plugin:menu|set_enabled
plugin:menu|set_icon
plugin:menu|set_text
plugin:menu|text
plugin:opener|open_url
plugin:opener|reveal_item_in_dir
plugin:path|basename
plugin:path|dirname
plugin:path|extname
plugin:path|is_absolute
plugin:path|join
plugin:path|normalize
plugin:path|resolve
plugin:path|resolve_directory
plugin:resources|close
plugin:tray|get_by_id
plugin:tray|new
plugin:tray|remove_by_id
plugin:tray|set_icon
plugin:tray|set_icon_as_template
plugin:tray|set_icon_with_as_template
plugin:tray|set_menu
plugin:tray|set_show_menu_on_left_click
plugin:tray|set_temp_dir_path
plugin:tray|set_title
plugin:tray|set_tooltip
plugin:tray|set_visible
plugin:webview|get_all_webviews
plugin:webview|internal_toggle_devtools
plugin:webview|webview_position
plugin:webview|webview_size
plugin:window|activity_name
plugin:window|available_monitors
plugin:window|current_monitor
plugin:window|cursor_position
plugin:window|get_all_windows
plugin:window|inner_position
plugin:window|inner_size
plugin:window|internal_toggle_maximize
plugin:window|is_always_on_top
plugin:window|is_closable
plugin:window|is_decorated
plugin:window|is_enabled
plugin:window|is_focused
plugin:window|is_fullscreen
plugin:window|is_maximizable
plugin:window|is_maximized
plugin:window|is_minimizable
plugin:window|is_minimized
plugin:window|is_resizable
plugin:window|is_visible
plugin:window|monitor_from_point
plugin:window|outer_position
plugin:window|outer_size
plugin:window|primary_monitor
plugin:window|scale_factor
plugin:window|scene_identifier
plugin:window|theme
plugin:window|title
)";

// The newline that ends the raw string does not produce an empty last entry, because getline fails
// once nothing is left; 98 written lines give 98 entries. The braces around the stream's argument
// matter: with parentheses the line would declare a function.
std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> result;
  std::istringstream stream{std::string(text)};
  for (std::string line; std::getline(stream, line);) result.push_back(line);
  return result;
}

// Built once and shared, since the tests here only read it.
const PermissionCatalogue& catalogue() {
  static const PermissionCatalogue built = build_permission_catalogue();
  return built;
}

// Keeps the container's own order, so comparing the result with a sorted list checks order as well
// as content.
std::vector<std::string> keys_of(const CommandRecords& records) {
  std::vector<std::string> keys;
  for (const auto& [key, list] : records) keys.push_back(key);
  return keys;
}

// The record handed to each direct resolve_grant call in this file: calls from the program's own
// pages, in the window labelled "main", with no web view named.
const GrantedCommand kMainRecord{.context = CallContext::local(), .windows = {"main"}};

// For reference lists that are expected to resolve. A failure is reported with its error chain,
// then an empty list is returned, so the caller's own checks go on without dereferencing an error.
CommandAllowList resolved(std::vector<std::string_view> references) {
  Result<CommandAllowList> grant = resolve_grant(catalogue(), references, kMainRecord);
  EXPECT_TRUE(grant.has_value()) << grant.error().chain_text();
  return grant.value_or(CommandAllowList{});
}

// Drops everything up to the bar: "plugin:webview|webview_size" becomes "webview_size". A key
// without a bar would come back whole, since npos + 1 wraps to 0. The result follows the order of
// the full keys, so it is sorted by name only when a single module is involved.
std::vector<std::string> commands_of(const CommandAllowList& grant) {
  std::vector<std::string> commands;
  for (const auto& [key, list] : grant.allowed_commands) {
    commands.push_back(key.substr(key.find('|') + 1));
  }
  return commands;
}

TEST(MainWindowGrant, HoldsExactlyTheWrittenKeysEachWithOneLocalRecordForMain) {
  const CommandAllowList grant = main_window_grant(catalogue());
  const std::vector<std::string> expected = lines(kMainWindowKeys);
  // Checks the hand-written list itself first, so a line lost while editing it is not mistaken for
  // a fault in the grant.
  ASSERT_EQ(expected.size(), 98u);
  EXPECT_EQ(keys_of(grant.allowed_commands), expected);
  EXPECT_EQ(grant.allowed_commands.begin()->first, "plugin:app|bundle_type");
  EXPECT_EQ(grant.allowed_commands.rbegin()->first, "plugin:window|title");

  // One record per key means that a command reached through several references must not collect
  // duplicates. The empty web-view list means that admission rests on the window's label alone.
  for (const auto& [key, records] : grant.allowed_commands) {
    SCOPED_TRACE(key);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].context.kind, CallContext::Kind::Local);
    EXPECT_THAT(records[0].windows, ElementsAre("main"));
    EXPECT_THAT(records[0].webviews, IsEmpty());
    EXPECT_FALSE(records[0].scope_ref.has_value());
  }
  EXPECT_THAT(grant.denied_commands, IsEmpty());
  EXPECT_THAT(grant.command_scopes, IsEmpty());
  // With this flag off, the program's own commands need no record when a local page calls them;
  // the decision table in command_authority_test.cpp relies on it.
  EXPECT_FALSE(grant.checks_own_commands);
  // The size is asserted before at(), which throws when the key is absent.
  ASSERT_EQ(grant.global_scopes.size(), 1u);
  const ScopeSet& opener = grant.global_scopes.at("opener");
  EXPECT_THAT(
      opener.allow,
      ElementsAre(nlohmann::json{{"url", "mailto:*"}}, nlohmann::json{{"url", "tel:*"}},
                  nlohmann::json{{"url", "http://*"}}, nlohmann::json{{"url", "https://*"}}));
  EXPECT_THAT(opener.deny, IsEmpty());
}

TEST(ResolveGrant, OtherReferenceLists) {
  struct Case {
    std::vector<std::string_view> references;
    std::size_t keys;
    std::vector<std::string> present;
    std::vector<std::string> absent;
    // Zero stands both for a missing "opener" scope and for one with no allowed values.
    std::size_t opener_scope_values;
  };
  // The first count can be traced from the window's 98 keys: without autostart's 3, dialog's 1 and
  // opener's 2, the core modules keep 92. Each count is exact, so the present and absent lists
  // only need to name telling samples.
  const Case cases[] = {
      // The core's default reaches every core module's default and nothing of the plugins.
      {{"core:default"},
       92,
       {"plugin:menu|set_icon", "plugin:tray|set_icon", "plugin:resources|close"},
       {"plugin:app|app_hide", "plugin:app|app_show", "plugin:app|default_window_icon",
        "plugin:app|exit", "plugin:app|fetch_data_store_identifiers",
        "plugin:app|remove_data_store", "plugin:app|set_app_theme",
        "plugin:app|set_dock_visibility", "plugin:autostart|enable", "plugin:window|close"},
       0},
      {{"opener:default"},
       2,
       {"plugin:opener|open_url", "plugin:opener|reveal_item_in_dir"},
       {"plugin:opener|open_path"},
       4},
      // The default addresses alone bring their patterns and no command.
      {{"opener:allow-default-urls"}, 0, {}, {"plugin:opener|open_url"}, 4},
      // Reached twice, the patterns count once.
      {{"opener:default", "opener:allow-default-urls"}, 2, {"plugin:opener|open_url"}, {}, 4},
      // "ask" and "confirm" are names of `message`, which the default set allows without them.
      {{"dialog:default"},
       3,
       {"plugin:dialog|message", "plugin:dialog|open", "plugin:dialog|save"},
       {"plugin:dialog|ask", "plugin:dialog|confirm"},
       0},
      {{"dialog:allow-ask", "dialog:allow-message"}, 1, {"plugin:dialog|message"}, {}, 0},
      // Found by entry and identifier together: the menu's `new`, not the image's or the tray's.
      {{"core:menu:allow-new"}, 1, {"plugin:menu|new"}, {"plugin:image|new", "plugin:tray|new"}, 0},
      {{"updater:default"},
       4,
       {"plugin:updater|check", "plugin:updater|download", "plugin:updater|install",
        "plugin:updater|download_and_install"},
       {},
       0},
      {{}, 0, {}, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.references));
    const CommandAllowList grant = resolved(c.references);
    EXPECT_EQ(grant.allowed_commands.size(), c.keys);
    for (const std::string& key : c.present)
      EXPECT_TRUE(grant.allowed_commands.contains(key)) << key;
    for (const std::string& key : c.absent)
      EXPECT_FALSE(grant.allowed_commands.contains(key)) << key;
    EXPECT_THAT(grant.denied_commands, IsEmpty());
    // Looked up with find because most of these reference lists bring no opener scope, and at()
    // would throw for them.
    const auto opener = grant.global_scopes.find("opener");
    EXPECT_EQ(opener == grant.global_scopes.end() ? 0 : opener->second.allow.size(),
              c.opener_scope_values);
  }
}

TEST(ResolveGrant, TheWindowAndWebViewDefaultsGiveExactlyTheirMembersCommands) {
  EXPECT_THAT(commands_of(resolved({"core:webview:default"})),
              ElementsAre("get_all_webviews", "internal_toggle_devtools", "webview_position",
                          "webview_size"));
  // The window's default set reads state and changes almost nothing: no setter is in it, and
  // internal_toggle_maximize is granted while toggle_maximize, a different command, is not.
  const CommandAllowList window = resolved({"core:window:default"});
  EXPECT_EQ(window.allowed_commands.size(), 28u);
  for (const std::string& command : commands_of(window)) {
    EXPECT_FALSE(command.starts_with("set_")) << command;
  }
  EXPECT_TRUE(window.allowed_commands.contains("plugin:window|internal_toggle_maximize"));
  EXPECT_FALSE(window.allowed_commands.contains("plugin:window|toggle_maximize"));
  EXPECT_THAT(window.denied_commands, IsEmpty());
}

// Denying a command does not take it out of the allowed ones: check stays among the 4 allowed keys
// and also appears as denied. The conflict is settled later, in decide_call, where the denied
// record wins.
TEST(ResolveGrant, ADenyPermissionFillsTheDeniedCommands) {
  const CommandAllowList grant = resolved({"updater:default", "updater:deny-check"});
  EXPECT_EQ(grant.allowed_commands.size(), 4u);
  EXPECT_THAT(keys_of(grant.denied_commands), ElementsAre("plugin:updater|check"));
  EXPECT_THAT(grant.global_scopes, IsEmpty());
}

TEST(ResolveGrant, ReferencesThatNameNothingFail) {
  struct Case {
    std::string_view reference;
    std::string message;
  };
  // The part after the last colon is the permission and the part before it the module, so
  // "core:app:allow-nope" fails on the permission and "nope:default" on the module. Names are
  // matched exactly: a capital letter or an underscore in place of a hyphen is enough to miss.
  const Case cases[] = {
      {"default", "Référence de permission sans module : default"},
      {"nope:default", "Module de permissions inconnu : nope:default"},
      {"core:app:allow-nope", "Permission inconnue : core:app:allow-nope"},
      {"core:app:allow-app_hide", "Permission inconnue : core:app:allow-app_hide"},
      {"core:webview:allow-set-size", "Permission inconnue : core:webview:allow-set-size"},
      {"core:window:other", "Permission inconnue : core:window:other"},
      {"Core:default", "Module de permissions inconnu : Core:default"},
  };
  for (const Case& c : cases) {
    // The valid reference comes first to show that one bad entry fails the whole call and no
    // partial grant is returned.
    const std::string_view references[] = {"core:app:default", c.reference};
    const Result<CommandAllowList> grant = resolve_grant(catalogue(), references, kMainRecord);
    ASSERT_FALSE(grant.has_value()) << c.reference;
    EXPECT_EQ(grant.error().message(), c.message);
  }
}

// A catalogue of our own: sets that name each other, and a permission whose scope would limit
// the commands it allows.
TEST(ResolveGrant, SetsNamingEachOtherEndAndACommandScopeIsRefused) {
  // The sets a and b name each other, and c names itself. A resolver that followed sets without
  // remembering the ones already visited would never return from these.
  PermissionCatalogue own;
  own["a"].default_group = PermissionGroup{"default", "", {"allow-x", "b:default"}};
  own["a"].permissions["allow-x"] =
      PermissionEntry{.identifier = "allow-x", .commands_allowed = {"x"}};
  own["b"].default_group = PermissionGroup{"default", "", {"a:default", "allow-y"}};
  // Has both a command and a scope, which is what gets refused. The opener's allow-default-urls
  // has a scope but no command, and its values become a global scope instead.
  own["b"].permissions["allow-y"] =
      PermissionEntry{.identifier = "allow-y",
                      .commands_allowed = {"y"},
                      .scope_allowed = std::vector<nlohmann::json>{{{"url", "https://*"}}}};
  own["c"].default_group = PermissionGroup{"default", "", {"c:default", "allow-z"}};
  own["c"].permissions["allow-z"] =
      PermissionEntry{.identifier = "allow-z", .commands_allowed = {"z"}};

  // The self-reference stands before allow-z in c's set, so the walk must skip it and carry on,
  // not stop there.
  const std::string_view cycle[] = {"c:default"};
  const Result<CommandAllowList> looped = resolve_grant(own, cycle, kMainRecord);
  ASSERT_TRUE(looped.has_value()) << looped.error().chain_text();
  EXPECT_THAT(keys_of(looped->allowed_commands), ElementsAre("plugin:c|z"));

  // The request names a, but allow-y is reached through b's default set. The message must give the
  // permission that causes the refusal, not the reference that was asked for.
  const std::string_view scoped[] = {"a:default"};
  const Result<CommandAllowList> refused = resolve_grant(own, scoped, kMainRecord);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "Portée de commande non prise en charge : b:allow-y");
}

// Applies a resolved scope to an address: a matching deny pattern refuses at once, then a matching
// allow pattern admits, and an address that matches nothing is refused. If the patterns cannot be
// read, the expectation reports it and the empty fallback leaves nothing to match. The grant must
// have an "opener" scope, because at() throws otherwise.
bool opener_admits(const CommandAllowList& grant, std::string_view url) {
  const ScopeSet& scope = grant.global_scopes.at("opener");
  const Result<std::vector<std::string>> deny = url_patterns(scope.deny);
  const Result<std::vector<std::string>> allow = url_patterns(scope.allow);
  EXPECT_TRUE(deny.has_value() && allow.has_value());
  for (const std::string& pattern : deny.value_or(std::vector<std::string>{})) {
    if (desktop::wildcard_match(pattern, url)) return false;
  }
  for (const std::string& pattern : allow.value_or(std::vector<std::string>{})) {
    if (desktop::wildcard_match(pattern, url)) return true;
  }
  return false;
}

TEST(MainWindowGrant, TheOpenersScopeAdmitsTheFourSchemesOnly) {
  const CommandAllowList grant = main_window_grant(catalogue());
  struct Case {
    std::string_view url;
    bool admitted;
  };
  const Case cases[] = {
      {"https://app.velto-drive.example/inscription?depuis=client#haut", true},
      {"http://exemple.fr", true},
      {"mailto:support@velto-drive.example", true},
      {"tel:+33123456789", true},
      {"https://", true},
      {"file:///etc/passwd", false},
      {"ftp://exemple.fr/fichier", false},
      {"data:text/html,<script>alert(1)</script>", false},
      {"javascript:alert(1)", false},
      {"xhttps://a", false},
      {"HTTPS://a", false},
      {" https://a", false},
      {"https:/a", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(opener_admits(grant, c.url), c.admitted) << c.url;
}

TEST(UrlPatterns, ReadsOnlyValuesOfTheUrlForm) {
  // nlohmann reads a braced list of string and value pairs as an object, so each inner pair of
  // braces here is one {"url": ...} object. An empty pattern is accepted, and the order is kept.
  const std::vector<nlohmann::json> good = {{{"url", "https://*"}}, {{"url", ""}}};
  EXPECT_THAT(url_patterns(good).value(), ElementsAre("https://*", ""));
  // In turn: a bare string, an object without the member, a value that is not a string, a wrong
  // member name, and a correct member with an extra one beside it.
  const nlohmann::json bad[] = {
      "https://*",
      nlohmann::json::object(),
      {{"url", 1}},
      {{"path", "/tmp/*"}},
      {{"url", "https://*"}, {"app", "firefox"}},
  };
  for (const nlohmann::json& value : bad) {
    // Each bad value follows a good one, so the call must fail as a whole and not return the
    // patterns read so far.
    const std::vector<nlohmann::json> values = {{{"url", "https://*"}}, value};
    EXPECT_FALSE(url_patterns(values).has_value()) << value.dump();
  }
}

}  // namespace
}  // namespace velto::config
