// A tray icon's menu on the session bus, exported by libdbusmenu-glib. Main thread only.
#pragma once

#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "drive-core/base/error.h"
#include "glib_ptr.h"
#include "platform/tray/menu_entry.h"
#include "platform/tray/tray_icon.h"

namespace velto::tray::detail {

class DbusMenu {
 public:
  // Exports `entries` at `object_path` on the session bus, whose shared connection (the one
  // g_bus_get gives) is `session_bus`, and returns once the menu is there. The menu's calls are
  // served by the loop of the caller's thread-default main context. Fails when an item has no
  // id or shares one with another item, or when the menu does not reach the bus.
  static Result<std::unique_ptr<DbusMenu>> create(GDBusConnection* session_bus,
                                                  const char* object_path,
                                                  const std::vector<MenuEntry>& entries,
                                                  MenuHandler handler);
  DbusMenu(const DbusMenu&) = delete;
  DbusMenu& operator=(const DbusMenu&) = delete;
  ~DbusMenu();

  // Enables or disables the item `id`; an unknown id is ignored.
  void set_item_state(std::string_view id, ItemState state);

 private:
  // What a chosen menu item needs to reach the handler.
  struct Binding {
    DbusMenu* menu;
    DbusmenuMenuitem* item;
    std::string id;
    ItemState state;
  };

  DbusMenu() = default;
  Result<void> append(DbusmenuMenuitem* parent, const std::vector<MenuEntry>& entries);
  static void on_item_activated(DbusmenuMenuitem* item, guint timestamp, gpointer binding);

  // The menu's own context (held by `nested_`), run by the caller's loop through `nested_`.
  GMainContext* context_ = nullptr;
  GSourcePtr nested_;
  GObjectPtr<DbusmenuMenuitem> root_;
  GObjectPtr<DbusmenuServer> server_;
  std::map<std::string, std::unique_ptr<Binding>, std::less<>> items_;
  MenuHandler handler_;
};

// The label as dbusmenu shows it literally: each "_" doubled, since a single one marks the next
// letter as the keyboard mnemonic.
std::string literal_menu_label(std::string_view label);

}  // namespace velto::tray::detail
