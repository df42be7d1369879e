#include "dbus_menu.h"

#include <fmt/format.h>

#include <utility>

#include "main_context.h"

namespace velto::tray::detail {
namespace {

constexpr guint kExportTimeoutMs = 25'000;

// Whether an object of `connection` serves the menu's interface at `object_path`: a second
// object cannot be registered there for the same interface. The stand-in registered when none
// is there goes at once; having no handlers, it answers nothing meanwhile.
bool menu_exported(GDBusConnection* connection, const char* object_path) {
  static GDBusNodeInfo* const node = g_dbus_node_info_new_for_xml(
      "<node><interface name='com.canonical.dbusmenu'/></node>", nullptr);
  GError* error = nullptr;
  const guint stand_in = g_dbus_connection_register_object(
      connection, object_path, node->interfaces[0], nullptr, nullptr, nullptr, &error);
  const GErrorPtr owned(error);
  if (stand_in != 0) {
    g_dbus_connection_unregister_object(connection, stand_in);
    return false;
  }
  return g_error_matches(owned.get(), G_IO_ERROR, G_IO_ERROR_EXISTS);
}

// Runs `context` until the menu at `object_path` is exported; false when it is still not after
// kExportTimeoutMs.
bool wait_for_export(GMainContext* context, GDBusConnection* connection, const char* object_path) {
  bool gave_up = false;
  GSource* deadline = g_timeout_source_new(kExportTimeoutMs);
  g_source_set_callback(
      deadline,
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &gave_up, nullptr);
  g_source_attach(deadline, context);
  bool exported = menu_exported(connection, object_path);
  while (!exported && !gave_up) {
    g_main_context_iteration(context, TRUE);
    exported = menu_exported(connection, object_path);
  }
  g_source_destroy(deadline);
  g_source_unref(deadline);
  return exported;
}

}  // namespace

std::string literal_menu_label(std::string_view label) {
  std::string literal;
  literal.reserve(label.size());
  for (char c : label) {
    literal.push_back(c);
    if (c == '_') literal.push_back('_');
  }
  return literal;
}

Result<std::unique_ptr<DbusMenu>> DbusMenu::create(GDBusConnection* session_bus,
                                                   const char* object_path,
                                                   const std::vector<MenuEntry>& entries,
                                                   MenuHandler handler) {
  std::unique_ptr<DbusMenu> menu(new DbusMenu());
  menu->handler_ = std::move(handler);
  menu->root_.reset(dbusmenu_menuitem_new());
  VELTO_TRY(menu->append(menu->root_.get(), entries));
  // The server exports the menu only once its own asynchronous look-up of the session bus
  // (g_bus_get, answered from a worker thread) comes back, and it exports it on the context that
  // look-up answered on: the thread default of the thread that made the server. On the main
  // context, that answer can come after the item registered with a watcher, and a host that
  // reads the menu then finds no object. So the menu gets a context of its own: the look-up is
  // awaited here by running that context alone (nothing else of the main loop runs meanwhile),
  // and the main loop then runs it, so the menu's calls are still served on the main thread.
  const GMainContextPtr context(g_main_context_new());
  menu->context_ = context.get();
  menu->nested_.reset(nested_context_source_new(context.get()));
  g_main_context_push_thread_default(context.get());
  menu->server_.reset(dbusmenu_server_new(object_path));
  g_main_context_pop_thread_default(context.get());
  dbusmenu_server_set_root(menu->server_.get(), menu->root_.get());
  if (!wait_for_export(context.get(), session_bus, object_path)) {
    return fail(fmt::format("menu de la zone de notification absent du bus ({})", object_path));
  }
  g_source_attach(menu->nested_.get(), g_main_context_get_thread_default());
  return menu;
}

Result<void> DbusMenu::append(DbusmenuMenuitem* parent, const std::vector<MenuEntry>& entries) {
  for (const MenuEntry& entry : entries) {
    GObjectPtr<DbusmenuMenuitem> item(dbusmenu_menuitem_new());
    switch (entry.kind) {
      case MenuEntry::Kind::separator:
        dbusmenu_menuitem_property_set(item.get(), DBUSMENU_MENUITEM_PROP_TYPE, "separator");
        break;
      case MenuEntry::Kind::submenu:
        dbusmenu_menuitem_property_set(item.get(), DBUSMENU_MENUITEM_PROP_LABEL,
                                       literal_menu_label(entry.label).c_str());
        dbusmenu_menuitem_property_set(item.get(), DBUSMENU_MENUITEM_PROP_CHILD_DISPLAY,
                                       DBUSMENU_MENUITEM_CHILD_DISPLAY_SUBMENU);
        VELTO_TRY(append(item.get(), entry.children));
        break;
      case MenuEntry::Kind::item: {
        if (entry.id.empty()) return fail("élément de menu sans identifiant");
        if (items_.contains(entry.id)) {
          return fail(fmt::format("identifiant de menu en double : {}", entry.id));
        }
        dbusmenu_menuitem_property_set(item.get(), DBUSMENU_MENUITEM_PROP_LABEL,
                                       literal_menu_label(entry.label).c_str());
        dbusmenu_menuitem_property_set_bool(item.get(), DBUSMENU_MENUITEM_PROP_ENABLED,
                                            entry.state == ItemState::enabled);
        auto binding = std::make_unique<Binding>(
            Binding{.menu = this, .item = item.get(), .id = entry.id, .state = entry.state});
        g_signal_connect(item.get(), DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                         G_CALLBACK(&DbusMenu::on_item_activated), binding.get());
        items_.emplace(entry.id, std::move(binding));
        break;
      }
    }
    // The parent takes a reference of its own.
    dbusmenu_menuitem_child_append(parent, item.get());
  }
  return {};
}

DbusMenu::~DbusMenu() {
  for (auto& [id, binding] : items_) {
    g_signal_handlers_disconnect_by_data(binding->item, binding.get());
  }
  server_.reset();
  root_.reset();
  // Calls that reached the menu's context before the menu went are answered (with an error,
  // the object being gone) rather than dropped with the context.
  if (context_ != nullptr) {
    while (g_main_context_iteration(context_, FALSE)) {
    }
  }
  nested_.reset();
}

void DbusMenu::set_item_state(std::string_view id, ItemState state) {
  auto found = items_.find(id);
  if (found == items_.end()) return;
  found->second->state = state;
  dbusmenu_menuitem_property_set_bool(found->second->item, DBUSMENU_MENUITEM_PROP_ENABLED,
                                      state == ItemState::enabled);
}

void DbusMenu::on_item_activated(DbusmenuMenuitem* /*item*/, guint /*timestamp*/, gpointer data) {
  const auto* binding = static_cast<const Binding*>(data);
  // A host may still send a click for an item it shows greyed out: it is not chosen.
  if (binding->state == ItemState::disabled || !binding->menu->handler_) return;
  // Copies: the handler may change the menu.
  MenuHandler handler = binding->menu->handler_;
  const std::string id = binding->id;
  handler(id);
}

}  // namespace velto::tray::detail
