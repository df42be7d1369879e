// The description of a tray icon's menu: items the user can choose, separators and submenus,
// handed to `Tray::create_icon`.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace velto::tray {

// Whether a menu item can be chosen; a disabled item is shown greyed out.
enum class ItemState : std::uint8_t { disabled, enabled };

struct MenuEntry {
  enum class Kind : std::uint8_t { item, separator, submenu };

  Kind kind = Kind::item;
  // An item's id: what the menu handler receives when the item is chosen, and what
  // `TrayIcon::set_item_state` names. Unique within the menu; empty for separators and submenus.
  std::string id{};
  // Shown exactly as written: an underscore is shown, never taken as a keyboard mnemonic.
  std::string label{};
  ItemState state = ItemState::enabled;
  std::vector<MenuEntry> children{};  // a submenu's entries, top to bottom

  static MenuEntry item(std::string id, std::string label, ItemState state) {
    return MenuEntry{
        .kind = Kind::item, .id = std::move(id), .label = std::move(label), .state = state};
  }
  static MenuEntry separator() { return MenuEntry{.kind = Kind::separator}; }
  static MenuEntry submenu(std::string label, std::vector<MenuEntry> children) {
    return MenuEntry{
        .kind = Kind::submenu, .label = std::move(label), .children = std::move(children)};
  }

  bool operator==(const MenuEntry&) const = default;
};

}  // namespace velto::tray
