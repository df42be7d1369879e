// The notification-area icon as the program sees it: a `Tray` makes icons, each with a picture,
// a tooltip, a menu and two handlers, and a `TrayIcon` changes them afterwards. The Linux tray
// is `StatusNotifierTray` (status_notifier_tray.h); tests use `testing::RecordingTray`.
//
// Threads: the main thread is the one that runs the default GLib main context's loop (the
// window shell's event loop). Icons are made and destroyed there and their handlers are called
// there; the setters may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "drive-core/base/error.h"
#include "platform/tray/menu_entry.h"
#include "platform/tray/rgba_image.h"

namespace velto::tray {

// One pointer event on the icon. A left click is {click, left, released}, a middle click
// {click, middle, released}, the mouse wheel {scroll, middle, released}. Hosts open the menu on
// the right button themselves; one that asks the program to do it instead sends
// {click, right, released}.
enum class IconEventKind : std::uint8_t {
  click,
  double_click,
  pointer_enter,
  pointer_move,
  pointer_leave,
  scroll,
};
enum class MouseButton : std::uint8_t { left, right, middle };
enum class ButtonState : std::uint8_t { pressed, released };

struct IconEvent {
  IconEventKind kind = IconEventKind::click;
  MouseButton button = MouseButton::left;
  ButtonState state = ButtonState::released;

  bool operator==(const IconEvent&) const = default;
};

// Called on the main thread with the id of the chosen menu item. Only enabled items reach it.
using MenuHandler = std::function<void(std::string_view id)>;
// Called on the main thread with each event on the icon. The menu never opens on a left click:
// that click is the handler's.
using IconEventHandler = std::function<void(const IconEvent& event)>;

struct TrayIconDescription {
  RgbaImage image{};  // 32 × 32 for the notification area
  std::string tooltip{};
  std::vector<MenuEntry> menu{};
  MenuHandler on_menu_item{};
  IconEventHandler on_event{};
};

class TrayIcon {
 public:
  TrayIcon() = default;
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;
  // Main thread: removes the icon from the notification area.
  virtual ~TrayIcon() = default;

  // Any thread. The change is handed to the main thread and made there, in call order; the
  // caller never waits for it, so it may hold its own locks. A change that cannot be made (an
  // unknown item id) is dropped.
  virtual void set_image(RgbaImage image) = 0;
  virtual void set_tooltip(std::string text) = 0;
  virtual void set_item_state(std::string id, ItemState state) = 0;
};

class Tray {
 public:
  virtual ~Tray() = default;

  // Main thread: shows a new icon. Fails when the icon cannot be shown at all (no session bus,
  // for instance) or when two menu items share an id; an icon whose notification area is not
  // there yet is still made and appears when the area does.
  [[nodiscard]] virtual Result<std::unique_ptr<TrayIcon>> create_icon(
      TrayIconDescription description) = 0;
};

}  // namespace velto::tray
