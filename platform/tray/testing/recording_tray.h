// A tray for the shell's tests: it shows nothing and records what the program asked of it, and
// lets a test act as the user (choose a menu item, click the icon). It shares `Tray` with the
// real tray, and behaves like it where the program can tell: a disabled or unknown item cannot
// be chosen, an unknown id in `set_item_state` is dropped.
//
// Unlike the real tray, the setters record at once on the calling thread, so a test reads their
// effect as soon as they return. Every method is thread-safe; the handlers are called on the
// thread of `choose` or `send`, without the recorder's lock held.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tray/tray_icon.h"

namespace velto::tray::testing {

class RecordingTray final : public Tray {
 public:
  RecordingTray();

  // The next `create_icon` fails with `error` (once).
  void fail_next_creation(Error error);
  [[nodiscard]] Result<std::unique_ptr<TrayIcon>> create_icon(
      TrayIconDescription description) override;

  // How many icons were made, and whether the last one still exists.
  std::size_t icons_created() const;
  bool icon_alive() const;

  // Of the last icon made: its menu as given at creation, every picture it showed (the first
  // one given at creation, then one per `set_image`), its tooltips in the same way, and the
  // current state of an item (none for an unknown id).
  std::vector<MenuEntry> menu() const;
  std::vector<RgbaImage> images() const;
  std::vector<std::string> tooltips() const;
  std::optional<ItemState> item_state(std::string_view id) const;

  // Acts as the user on the last icon: false, and nothing called, when it is gone or the item
  // is unknown or disabled.
  bool choose(std::string_view id);
  bool send(IconEvent event);

 private:
  struct Record;
  class Icon;

  std::shared_ptr<Record> record_;
};

}  // namespace velto::tray::testing
