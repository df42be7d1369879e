// A stand-in for the desktop's notification area in tests. It owns
// org.kde.StatusNotifierWatcher on a session-bus connection of its own, records the items that
// register with it, follows the signals on the bus, and reads and calls the last registered item
// and its menu as a panel would. Its bus work runs on a thread of its own.
//
// Every method may be called from any thread; waits and calls give up after `kDeadline`. The
// item under test must have its own main loop running elsewhere (see main_loop_thread.h).
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "drive-core/base/error.h"

namespace velto::tray::testing {

class TestWatcher {
 public:
  static constexpr std::chrono::seconds kDeadline{20};

  struct Registration {
    std::string service;  // the argument of RegisterStatusNotifierItem
    std::string sender;   // the unique bus name that called it
  };
  struct Pixmap {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> argb;
  };
  struct ToolTip {
    std::string icon_name;
    std::vector<Pixmap> pixmaps;
    std::string title;
    std::string description;
  };
  // One menu entry as a panel reads it, with dbusmenu's defaults applied.
  struct MenuNode {
    int id = 0;
    std::string label;
    bool enabled = true;
    std::string type;              // "separator" for a separator, empty for a standard item
    std::string children_display;  // "submenu" for a submenu
    std::vector<MenuNode> children;

    // The first node, depth first, whose label is `wanted`; null when none.
    [[nodiscard]] const MenuNode* find(std::string_view wanted) const;
  };

  // Returns once the watcher owns its name.
  [[nodiscard]] static Result<std::unique_ptr<TestWatcher>> start();
  TestWatcher(const TestWatcher&) = delete;
  TestWatcher& operator=(const TestWatcher&) = delete;
  // Leaves the bus: to the items, the watcher vanished.
  ~TestWatcher();

  // Waits until at least `count` registrations arrived; false at the deadline.
  bool wait_for_registrations(std::size_t count);
  std::vector<Registration> registrations() const;

  // Signals seen on the bus with this member name ("NewIcon", "NewToolTip",
  // "ItemsPropertiesUpdated", ...), from any sender.
  std::size_t signal_count(std::string_view member) const;
  // Waits until at least `count` such signals arrived; false at the deadline.
  bool wait_for_signals(std::string_view member, std::size_t count);

  // Reading and calling the item that registered last; an error when none did.
  [[nodiscard]] Result<std::string> string_property(
      std::string_view name);  // a string or an object path
  [[nodiscard]] Result<bool> bool_property(std::string_view name);
  [[nodiscard]] Result<std::vector<Pixmap>> icon_pixmaps();
  [[nodiscard]] Result<ToolTip> tool_tip();
  // "Activate", "SecondaryActivate" or "ContextMenu" at the given screen position.
  [[nodiscard]] Result<void> click(std::string_view method, int x, int y);
  [[nodiscard]] Result<void> scroll(int delta, std::string_view orientation);
  // The whole menu from its root (com.canonical.dbusmenu.GetLayout).
  [[nodiscard]] Result<MenuNode> menu_layout();
  // Sends an event ("clicked", "opened", ...) for the menu entry `id`.
  [[nodiscard]] Result<void> menu_event(int id, std::string_view event);

  // The interfaces that the object `path` of `bus_name` lists when introspected (no registration
  // needed). GDBus answers introspection on its own thread, so the answer comes even while the
  // owner's main loop is busy, and shows what is on the bus at that moment.
  [[nodiscard]] Result<std::vector<std::string>> object_interfaces(std::string_view bus_name,
                                                                   std::string_view path);

 private:
  struct Item {
    std::string bus_name;
    std::string path;
  };

  struct VariantUnref {
    void operator()(GVariant* variant) const { g_variant_unref(variant); }
  };
  using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

  TestWatcher() = default;
  void run(std::promise<Result<void>>& ready);
  Result<void> connect();
  void disconnect();
  Result<Item> last_item() const;
  Result<VariantPtr> item_property(std::string_view name);
  Result<VariantPtr> call(const Item& target, const char* interface, const char* method,
                          GVariant* parameters, const char* reply_type);

  static void on_method_call(GDBusConnection*, const char* sender, const char*, const char*,
                             const char* method, GVariant* parameters,
                             GDBusMethodInvocation* invocation, gpointer watcher);
  static GVariant* on_get_property(GDBusConnection*, const char*, const char*, const char*,
                                   const char* name, GError**, gpointer watcher);
  static void on_signal(GDBusConnection*, const char*, const char*, const char*, const char* member,
                        GVariant*, gpointer watcher);

  std::thread thread_;
  GMainContext* context_ = nullptr;  // the thread's own context
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  guint object_id_ = 0;
  guint signal_subscription_ = 0;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Registration> registrations_;                  // guarded by mutex_
  std::map<std::string, std::size_t, std::less<>> signals_;  // guarded by mutex_
};

}  // namespace velto::tray::testing
