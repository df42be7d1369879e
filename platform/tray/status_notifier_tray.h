// The tray on Linux: each icon is a StatusNotifierItem on the session bus, its menu exported
// with libdbusmenu-glib. The desktop's notification area (a StatusNotifierWatcher) shows it.
//
// The item owns the name "org.kde.StatusNotifierItem-{pid}-1", serves the object
// `kItemObjectPath` and its menu at `kMenuObjectPath`, and registers with the watcher each time
// one appears on the bus (at start, or after the desktop's panel restarted). Both objects are on
// the bus when `create_icon` returns, before any registration, so a host that reads the menu as
// soon as it learns of the item finds it. While no watcher is
// there the item stays on the bus, and "avertissement : aucune zone de notification pour
// l'instant" is written to standard error. The item reports ItemIsMenu false, so hosts send a
// left click as Activate instead of opening the menu; the coordinates of every host request are
// ignored.
#pragma once

#include <memory>
#include <string_view>

#include "platform/tray/tray_icon.h"

namespace velto::tray {

inline constexpr std::string_view kItemObjectPath = "/StatusNotifierItem";
inline constexpr std::string_view kMenuObjectPath = "/MenuBar";
inline constexpr std::string_view kItemId = "fr.drivevelto.client";
inline constexpr std::string_view kItemTitle = "Velto-Drive";
inline constexpr std::string_view kNoNotificationAreaWarning =
    "avertissement : aucune zone de notification pour l'instant";

class StatusNotifierTray final : public Tray {
 public:
  // Main thread (see tray_icon.h), with no other thread-default GLib context pushed. One item
  // at a time per process: a second one fails while the first owns the bus name.
  [[nodiscard]] Result<std::unique_ptr<TrayIcon>> create_icon(
      TrayIconDescription description) override;
};

}  // namespace velto::tray
