// The shell's tray as the rest of the program finds it: the tray icon "main", once the tray
// setup made it, and the tray menu items store, the ids of the menu items that follow the
// pause. Each application handle holds one (app_handle.h); nothing else keeps a handle to the
// icon.
//
// Threads: the icon is put in and taken out on the main thread (the thread that runs the
// default GLib main loop, where tray icons are made and destroyed); the setters may be called
// from any thread and hand the change to the icon, which posts it to the main loop and never
// waits for it. The store is written once and read without a lock afterwards.
//
// Lock: one mutex, a leaf, held while a change is handed to the icon (the icon's setters never
// wait, so a caller may hold its own locks); the setters do not take it while there is no icon.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/tray/tray_icon.h"

namespace velto::app {

// The menu items whose enabled state follows the pause.
struct TrayMenuItems {
  std::string resume{};               // enabled only while paused
  std::vector<std::string> pauses{};  // enabled only while not paused
};

class ShellTray {
 public:
  ShellTray() = default;
  ShellTray(const ShellTray&) = delete;
  ShellTray& operator=(const ShellTray&) = delete;
  // An icon still held is destroyed with it: the holder takes it out on the main thread first
  // when the icon is one of the real tray's.
  ~ShellTray() = default;

  // Main thread. `icon` becomes the icon "main"; the one it replaces is handed back, for the
  // caller to destroy (on the main thread, outside any lock).
  std::unique_ptr<tray::TrayIcon> keep_icon(std::unique_ptr<tray::TrayIcon> icon);
  // Main thread. The icon "main", taken out; null when there is none.
  std::unique_ptr<tray::TrayIcon> take_icon();

  // Any thread. Whether there is an icon "main".
  [[nodiscard]] bool has_icon() const;
  // Any thread. Change the icon "main"; without an icon they do nothing.
  void set_image(tray::RgbaImage image);
  void set_tooltip(std::string text);
  void set_item_state(std::string id, tray::ItemState state);

  // Any thread. Writes the store once: false, and `items` dropped, when it was written already.
  bool store_menu_items(TrayMenuItems items);
  // Any thread. The store; null until it is written.
  [[nodiscard]] const TrayMenuItems* menu_items() const;

 private:
  mutable std::mutex mutex_;              // a leaf
  std::unique_ptr<tray::TrayIcon> icon_;  // guarded by mutex_
  // Whether icon_ is set, read without the lock so that the setters cost nothing without an
  // icon (the tooltip is set from every status change of the engine).
  std::atomic<bool> has_icon_{false};

  std::mutex store_mutex_;  // serialises the writers of the store, a leaf
  TrayMenuItems menu_items_;
  std::atomic<bool> menu_items_written_{false};  // set once menu_items_ holds its value
};

}  // namespace velto::app
