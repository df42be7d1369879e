/*
 * Holds the tray icon and the ids of its menu items for callers on several threads. The mutex
 * guards the icon, and an atomic flag mirrors its presence so that the setters return without
 * locking when there is none. The menu items are written once, then read without a lock.
 */
#include "app/shell_tray.h"

#include <utility>

namespace velto::app {

std::unique_ptr<tray::TrayIcon> ShellTray::keep_icon(std::unique_ptr<tray::TrayIcon> icon) {
  std::lock_guard lock(mutex_);
  // After the swap `icon` is the previous one, handed back so that the caller destroys it outside
  // the mutex.
  std::swap(icon_, icon);
  has_icon_.store(icon_ != nullptr);
  return icon;
}

std::unique_ptr<tray::TrayIcon> ShellTray::take_icon() {
  std::lock_guard lock(mutex_);
  has_icon_.store(false);
  return std::move(icon_);
}

bool ShellTray::has_icon() const { return has_icon_.load(); }

void ShellTray::set_image(tray::RgbaImage image) {
  if (!has_icon_.load()) return;
  std::lock_guard lock(mutex_);
  // Looked at again under the lock, since take_icon may have run after the flag was read.
  if (icon_) icon_->set_image(std::move(image));
}

void ShellTray::set_tooltip(std::string text) {
  if (!has_icon_.load()) return;
  std::lock_guard lock(mutex_);
  if (icon_) icon_->set_tooltip(std::move(text));
}

void ShellTray::set_item_state(std::string id, tray::ItemState state) {
  if (!has_icon_.load()) return;
  std::lock_guard lock(mutex_);
  if (icon_) icon_->set_item_state(std::move(id), state);
}

bool ShellTray::store_menu_items(TrayMenuItems items) {
  std::lock_guard lock(store_mutex_);
  if (menu_items_written_.load(std::memory_order_relaxed)) return false;
  menu_items_ = std::move(items);
  // Pairs with the acquire in menu_items: a reader that sees true sees the finished list, which no
  // later call changes.
  menu_items_written_.store(true, std::memory_order_release);
  return true;
}

const TrayMenuItems* ShellTray::menu_items() const {
  return menu_items_written_.load(std::memory_order_acquire) ? &menu_items_ : nullptr;
}

}  // namespace velto::app
