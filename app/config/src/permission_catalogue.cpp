/*
 * Builds the catalogue of permissions that references are resolved against, from constant tables
 * compiled into the program. kEntries joins each entry's command names to the members of its
 * default set, and kExceptions adds permissions that the naming rule does not yield.
 * build_permission_catalogue goes through the rows once; build_entry derives an allow and a deny
 * permission per command, then adds the exceptions of that entry. insert_once guards both levels,
 * entries and permissions, against a name given twice. Default members are not checked here: a
 * misspelt one shows up later, when its set is resolved.
 */
#include "app/config/permission_catalogue.h"

#include <fmt/format.h>

#include <algorithm>
#include <span>
#include <string_view>

#include "drive-core/base/fatal.h"

namespace velto::config {
namespace {

using Names = std::span<const std::string_view>;

// One row per entry: its commands (any order) and its default set's members in stored order.
// Every command C gets "allow-C′" and "deny-C′" (C′: C with "_" written "-"); the exceptions to
// that rule are in kExceptions below.
struct EntryRow {
  // Full entry name, with the "core:" prefix where there is one; it becomes the catalogue key that
  // references are looked up by.
  std::string_view plugin;
  // Underscore spelling, as it ends up in the command key: "is_enabled" of core:window gives
  // "plugin:window|is_enabled".
  Names commands;
  // Dashed permission names, or full references with a colon to reach another entry. They are
  // spelled by hand, so renaming a command means changing its member too, or resolving the set
  // fails with an unknown permission.
  Names default_members;
};

// The same command name may stand in several entries: is_enabled is also in the menu and window
// tables, and the plugin part keeps the keys apart.
constexpr std::string_view kAutostartCommands[] = {"disable", "enable", "is_enabled"};
// All three commands are in the default, so "autostart:default" grants the whole entry.
constexpr std::string_view kAutostartDefault[] = {"allow-enable", "allow-disable",
                                                  "allow-is-enabled"};

// Every member carries a colon, so each is resolved as a full reference into its own entry. A new
// core entry needs a row in kEntries and a line here, or "core:default" will not reach it.
constexpr std::string_view kCoreDefault[] = {
    "core:path:default",      "core:event:default", "core:window:default",
    "core:webview:default",   "core:app:default",   "core:image:default",
    "core:resources:default", "core:menu:default",  "core:tray:default"};

// Our shell is named "velto": its own version command is "velto_version".
constexpr std::string_view kAppCommands[] = {"app_hide",
                                             "app_show",
                                             "bundle_type",
                                             "default_window_icon",
                                             "exit",
                                             "fetch_data_store_identifiers",
                                             "identifier",
                                             "name",
                                             "register_listener",
                                             "remove_data_store",
                                             "remove_listener",
                                             "set_app_theme",
                                             "set_dock_visibility",
                                             "supports_multiple_windows",
                                             "velto_version",
                                             "version"};
// Eight of the sixteen commands. The other eight, among them exit, app_hide, remove_data_store and
// set_app_theme, have to be granted by name, for example "core:app:allow-exit".
constexpr std::string_view kAppDefault[] = {
    "allow-version",         "allow-name",
    "allow-velto-version",   "allow-identifier",
    "allow-bundle-type",     "allow-register-listener",
    "allow-remove-listener", "allow-supports-multiple-windows"};

constexpr std::string_view kEventCommands[] = {"emit", "emit_to", "listen", "unlisten"};
// Lists all four commands by hand, so a new one added above stays outside the default until it is
// listed here as well.
constexpr std::string_view kEventDefault[] = {"allow-listen", "allow-unlisten", "allow-emit",
                                              "allow-emit-to"};

constexpr std::string_view kImageCommands[] = {"from_bytes", "from_path", "new", "rgba", "size"};
// The whole table of five. The grant collects commands by key, so the order of members does not
// change which ones are allowed.
constexpr std::string_view kImageDefault[] = {"allow-new", "allow-from-bytes", "allow-from-path",
                                              "allow-rgba", "allow-size"};

constexpr std::string_view kMenuCommands[] = {"append",
                                              "create_default",
                                              "get",
                                              "insert",
                                              "is_checked",
                                              "is_enabled",
                                              "items",
                                              "new",
                                              "popup",
                                              "prepend",
                                              "remove",
                                              "remove_at",
                                              "set_accelerator",
                                              "set_as_app_menu",
                                              "set_as_help_menu_for_nsapp",
                                              "set_as_window_menu",
                                              "set_as_windows_menu_for_nsapp",
                                              "set_checked",
                                              "set_enabled",
                                              "set_icon",
                                              "set_text",
                                              "text"};
// All 22 commands are listed. set_as_window_menu and set_as_windows_menu_for_nsapp are two
// commands whose names differ by little, and each needs its own member.
constexpr std::string_view kMenuDefault[] = {"allow-new",
                                             "allow-append",
                                             "allow-prepend",
                                             "allow-insert",
                                             "allow-remove",
                                             "allow-remove-at",
                                             "allow-items",
                                             "allow-get",
                                             "allow-popup",
                                             "allow-create-default",
                                             "allow-set-as-app-menu",
                                             "allow-set-as-window-menu",
                                             "allow-text",
                                             "allow-set-text",
                                             "allow-is-enabled",
                                             "allow-set-enabled",
                                             "allow-set-accelerator",
                                             "allow-set-as-windows-menu-for-nsapp",
                                             "allow-set-as-help-menu-for-nsapp",
                                             "allow-is-checked",
                                             "allow-set-checked",
                                             "allow-set-icon"};

constexpr std::string_view kPathCommands[] = {
    "basename", "dirname",   "extname", "is_absolute",
    "join",     "normalize", "resolve", "resolve_directory"};
constexpr std::string_view kPathDefault[] = {
    "allow-resolve-directory", "allow-resolve", "allow-normalize", "allow-join",
    "allow-dirname",           "allow-extname", "allow-basename",  "allow-is-absolute"};

// The smallest command table: its one command still yields two permissions, allow-close and
// deny-close. core:window has a close of its own, which its default leaves out, so granting
// "plugin:resources|close" does not grant "plugin:window|close".
constexpr std::string_view kResourcesCommands[] = {"close"};
constexpr std::string_view kResourcesDefault[] = {"allow-close"};

constexpr std::string_view kTrayCommands[] = {"get_by_id",
                                              "new",
                                              "remove_by_id",
                                              "set_icon",
                                              "set_icon_as_template",
                                              "set_icon_with_as_template",
                                              "set_menu",
                                              "set_show_menu_on_left_click",
                                              "set_temp_dir_path",
                                              "set_title",
                                              "set_tooltip",
                                              "set_visible"};
// All twelve commands. set_icon, set_icon_as_template and set_icon_with_as_template are separate:
// calls are matched on the full key, so granting one does not grant the others.
constexpr std::string_view kTrayDefault[] = {"allow-new",
                                             "allow-get-by-id",
                                             "allow-remove-by-id",
                                             "allow-set-icon",
                                             "allow-set-menu",
                                             "allow-set-tooltip",
                                             "allow-set-title",
                                             "allow-set-visible",
                                             "allow-set-temp-dir-path",
                                             "allow-set-icon-as-template",
                                             "allow-set-icon-with-as-template",
                                             "allow-set-show-menu-on-left-click"};

constexpr std::string_view kWebviewCommands[] = {"clear_all_browsing_data",
                                                 "create_webview",
                                                 "create_webview_window",
                                                 "get_all_webviews",
                                                 "internal_toggle_devtools",
                                                 "print",
                                                 "reparent",
                                                 "set_webview_auto_resize",
                                                 "set_webview_background_color",
                                                 "set_webview_focus",
                                                 "set_webview_position",
                                                 "set_webview_size",
                                                 "set_webview_zoom",
                                                 "webview_close",
                                                 "webview_hide",
                                                 "webview_position",
                                                 "webview_show",
                                                 "webview_size"};
// Four of the eighteen commands. Those that create, close, hide or resize a webview are left out,
// so a window that needs webview_close must also be granted "core:webview:allow-webview-close".
constexpr std::string_view kWebviewDefault[] = {"allow-get-all-webviews", "allow-webview-position",
                                                "allow-webview-size",
                                                "allow-internal-toggle-devtools"};

constexpr std::string_view kWindowCommands[] = {"activity_name",
                                                "available_monitors",
                                                "center",
                                                "close",
                                                "create",
                                                "current_monitor",
                                                "cursor_position",
                                                "destroy",
                                                "get_all_windows",
                                                "hide",
                                                "inner_position",
                                                "inner_size",
                                                "internal_toggle_maximize",
                                                "is_always_on_top",
                                                "is_closable",
                                                "is_decorated",
                                                "is_enabled",
                                                "is_focused",
                                                "is_fullscreen",
                                                "is_maximizable",
                                                "is_maximized",
                                                "is_minimizable",
                                                "is_minimized",
                                                "is_resizable",
                                                "is_visible",
                                                "maximize",
                                                "minimize",
                                                "monitor_from_point",
                                                "outer_position",
                                                "outer_size",
                                                "primary_monitor",
                                                "request_user_attention",
                                                "scale_factor",
                                                "scene_identifier",
                                                "set_always_on_bottom",
                                                "set_always_on_top",
                                                "set_background_color",
                                                "set_badge_count",
                                                "set_badge_label",
                                                "set_closable",
                                                "set_content_protected",
                                                "set_cursor_grab",
                                                "set_cursor_icon",
                                                "set_cursor_position",
                                                "set_cursor_visible",
                                                "set_decorations",
                                                "set_effects",
                                                "set_enabled",
                                                "set_focus",
                                                "set_focusable",
                                                "set_fullscreen",
                                                "set_fullscreen_on_monitor",
                                                "set_icon",
                                                "set_ignore_cursor_events",
                                                "set_max_size",
                                                "set_maximizable",
                                                "set_min_size",
                                                "set_minimizable",
                                                "set_overlay_icon",
                                                "set_position",
                                                "set_progress_bar",
                                                "set_resizable",
                                                "set_shadow",
                                                "set_simple_fullscreen",
                                                "set_size",
                                                "set_size_constraints",
                                                "set_skip_taskbar",
                                                "set_theme",
                                                "set_title",
                                                "set_title_bar_style",
                                                "set_visible_on_all_workspaces",
                                                "show",
                                                "start_dragging",
                                                "start_resize_dragging",
                                                "theme",
                                                "title",
                                                "toggle_maximize",
                                                "unmaximize",
                                                "unminimize"};
// Holds 28 of the window commands and none of the set_ ones; close, hide and show are left out too
// and need a grant of their own. internal_toggle_maximize is included, but it is a separate
// command and does not bring toggle_maximize with it.
constexpr std::string_view kWindowDefault[] = {
    "allow-get-all-windows",    "allow-scale-factor",
    "allow-inner-position",     "allow-outer-position",
    "allow-inner-size",         "allow-outer-size",
    "allow-is-fullscreen",      "allow-is-minimized",
    "allow-is-maximized",       "allow-is-focused",
    "allow-is-decorated",       "allow-is-resizable",
    "allow-is-maximizable",     "allow-is-minimizable",
    "allow-is-closable",        "allow-is-visible",
    "allow-is-enabled",         "allow-title",
    "allow-current-monitor",    "allow-primary-monitor",
    "allow-monitor-from-point", "allow-available-monitors",
    "allow-cursor-position",    "allow-theme",
    "allow-is-always-on-top",   "allow-activity-name",
    "allow-scene-identifier",   "allow-internal-toggle-maximize"};

constexpr std::string_view kDialogCommands[] = {"message", "open", "save"};
// With allow-message in it, the set covers ask and confirm too: their own allow permissions would
// add just the same message key.
constexpr std::string_view kDialogDefault[] = {"allow-message", "allow-save", "allow-open"};

constexpr std::string_view kOpenerCommands[] = {"open_url", "open_path", "reveal_item_in_dir"};
// Two of the three commands: open_path is left out. allow-default-urls has no command in the table
// above; it comes from kExceptions and brings the address scope into the set.
constexpr std::string_view kOpenerDefault[] = {"allow-open-url", "allow-reveal-item-in-dir",
                                               "allow-default-urls"};

constexpr std::string_view kUpdaterCommands[] = {"check", "download", "install",
                                                 "download_and_install"};
// download_and_install is a command with its own key; granting download and install does not cover
// it, so it is listed beside them.
constexpr std::string_view kUpdaterDefault[] = {"allow-check", "allow-download", "allow-install",
                                                "allow-download-and-install"};

// Row order does not matter to lookups, which go by name. "core" has no commands of its own, so it
// gets a default set and no permissions: "core:allow-exit" would fail to resolve, while
// "core:app:allow-exit" succeeds.
constexpr EntryRow kEntries[] = {
    {"autostart", kAutostartCommands, kAutostartDefault},
    {"core", {}, kCoreDefault},
    {"core:app", kAppCommands, kAppDefault},
    {"core:event", kEventCommands, kEventDefault},
    {"core:image", kImageCommands, kImageDefault},
    {"core:menu", kMenuCommands, kMenuDefault},
    {"core:path", kPathCommands, kPathDefault},
    {"core:resources", kResourcesCommands, kResourcesDefault},
    {"core:tray", kTrayCommands, kTrayDefault},
    {"core:webview", kWebviewCommands, kWebviewDefault},
    {"core:window", kWindowCommands, kWindowDefault},
    {"dialog", kDialogCommands, kDialogDefault},
    {"opener", kOpenerCommands, kOpenerDefault},
    {"updater", kUpdaterCommands, kUpdaterDefault},
};

// The permissions outside the naming rule, the only ones of the catalogue: "ask" and "confirm"
// are names of the dialog's message permission, not commands; the opener's default addresses
// allow no command and carry the catalogue's one scope.
struct ExceptionRow {
  // Must equal the plugin of a row in kEntries. A row that matches no entry is passed over without
  // an error.
  std::string_view plugin;
  // Taken as written: neither the "allow-" or "deny-" prefix nor the dashes are added for these
  // rows.
  std::string_view identifier;
  std::string_view allows;  // "" when none
  std::string_view denies;  // "" when none
  // Not to be combined with allows: resolving refuses a permission that has both an allowed
  // command and a scope.
  Names url_patterns;       // allow list of the scope; no scope when empty
};

// Each pattern becomes one object in the scope, the first being {"url": "mailto:*"}, so this list
// yields four values.
constexpr std::string_view kDefaultUrlPatterns[] = {"mailto:*", "tel:*", "http://*", "https://*"};

// Identifiers here must differ from those derived from the commands. A row "allow-message" for
// dialog, say, would collide with the permission made from message and be fatal when the catalogue
// is built.
constexpr ExceptionRow kExceptions[] = {
    {"dialog", "allow-ask", "message", "", {}},
    {"dialog", "allow-confirm", "message", "", {}},
    {"dialog", "deny-ask", "", "message", {}},
    {"dialog", "deny-confirm", "", "message", {}},
    {"opener", "allow-default-urls", "", "", kDefaultUrlPatterns},
};

std::vector<std::string> owned(Names names) { return {names.begin(), names.end()}; }

// An empty name gives an empty list, not a list with one blank command. That matters when
// resolving, where the mere presence of an allowed command beside a scope is an error.
std::vector<std::string> one_or_none(std::string_view command) {
  if (command.empty()) return {};
  return {std::string(command)};
}

// "set_icon_as_template" becomes "set-icon-as-template". Used for identifiers; the command lists
// keep the underscores, as calls are matched on them.
std::string dashed(std::string_view command) {
  std::string text(command);
  std::ranges::replace(text, '_', '-');
  return text;
}

// try_emplace leaves an existing key as it was and reports it. That is made fatal here, because
// losing the second value would quietly change what can be granted. Two commands of one entry that
// differ just by "_" and "-" would also meet here, since both get the same identifier.
template <class Value>
void insert_once(ByIdentifier<Value>& map, std::string_view key, Value value) {
  const bool inserted = map.try_emplace(std::string(key), std::move(value)).second;
  if (!inserted) fatal(fmt::format("catalogue des permissions : clé en double {}", key));
}

void add_permission(PluginPermissions& entry, PermissionEntry permission) {
  // A copy, because insert_once takes the key as a view: a view of permission.identifier would
  // refer to a string being moved away in the same call.
  const std::string key = permission.identifier;
  insert_once(entry.permissions, key, std::move(permission));
}

PluginPermissions build_entry(const EntryRow& row) {
  PluginPermissions entry;
  // Every entry gets a default set, which is held apart from entry.groups; "default" is therefore
  // looked up through default_group when a reference is resolved.
  entry.default_group = PermissionGroup{
      .identifier = "default", .description = "", .members = owned(row.default_members)};
  for (std::string_view command : row.commands) {
    // One command makes two permissions: get_by_id gives allow-get-by-id and deny-get-by-id, both
    // naming the command get_by_id. The three dialog commands thus make six, and the four
    // exceptions bring that entry to ten.
    add_permission(entry, {.identifier = "allow-" + dashed(command),
                           .commands_allowed = {std::string(command)}});
    add_permission(entry, {.identifier = "deny-" + dashed(command),
                           .commands_denied = {std::string(command)}});
  }
  for (const ExceptionRow& exception : kExceptions) {
    // Compared by full name, so an exception for a core entry has to say "core:app", not "app".
    if (exception.plugin != row.plugin) continue;
    PermissionEntry permission{.identifier = std::string(exception.identifier),
                               .commands_allowed = one_or_none(exception.allows),
                               .commands_denied = one_or_none(exception.denies)};
    // Without patterns the scope stays disengaged. Engaging it with an empty list would still
    // count as a scope when the permission is applied, and an allow permission such as allow-ask
    // would then be refused.
    if (!exception.url_patterns.empty()) {
      permission.scope_allowed.emplace();
      for (std::string_view pattern : exception.url_patterns) {
        // object() states that the braces mean one object with the key "url", not an array;
        // url_patterns accepts this shape and no other.
        permission.scope_allowed->push_back(
            nlohmann::json::object({{"url", std::string(pattern)}}));
      }
    }
    add_permission(entry, std::move(permission));
  }
  return entry;
}

}  // namespace

// Returns a fresh catalogue by value on each call. Resolution tells sets and permissions apart by
// their address, so one walk must stay with one catalogue object.
PermissionCatalogue build_permission_catalogue() {
  PermissionCatalogue catalogue;
  for (const EntryRow& row : kEntries) insert_once(catalogue, row.plugin, build_entry(row));
  return catalogue;
}

}  // namespace velto::config
