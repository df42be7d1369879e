#include "dbus_menu.h"

#include <fmt/format.h>

#include <utility>

namespace velto::tray::detail {

std::string literal_menu_label(std::string_view label) {
  std::string literal;
  literal.reserve(label.size());
  for (char c : label) {
    literal.push_back(c);
    if (c == '_') literal.push_back('_');
  }
  return literal;
}

Result<std::unique_ptr<DbusMenu>> DbusMenu::create(const char* object_path,
                                                   const std::vector<MenuEntry>& entries,
                                                   MenuHandler handler) {
  std::unique_ptr<DbusMenu> menu(new DbusMenu());
  menu->handler_ = std::move(handler);
  menu->root_.reset(dbusmenu_menuitem_new());
  VELTO_TRY(menu->append(menu->root_.get(), entries));
  menu->server_.reset(dbusmenu_server_new(object_path));
  dbusmenu_server_set_root(menu->server_.get(), menu->root_.get());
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
