// The StatusNotifierItem: bus name, exported object, menu and registration with the watcher.
//
// Everything below `ItemCore` belongs to the default GLib main context and is touched only on
// its thread. The public object (`StatusNotifierItem`) holds the core and the context; its
// setters post jobs that find the core again through a weak reference, so a job that runs after
// the icon was destroyed does nothing.
#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "dbus_menu.h"
#include "drive-core/base/fatal.h"
#include "glib_ptr.h"
#include "main_context.h"
#include "pixmap.h"
#include "platform/tray/status_notifier_tray.h"

namespace velto::tray {
namespace {

using detail::DbusMenu;
using detail::GErrorPtr;
using detail::glib_error;
using detail::GVariantPtr;

constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kWatcherInterface = "org.kde.StatusNotifierWatcher";
constexpr int kBusCallTimeoutMs = 25'000;

constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="Activate">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="SecondaryActivate">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="ContextMenu">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="Scroll">
      <arg name="delta" type="i" direction="in"/>
      <arg name="orientation" type="s" direction="in"/>
    </method>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
  </interface>
</node>)xml";

void warn_no_notification_area() {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(kNoNotificationAreaWarning.size()),
               kNoNotificationAreaWarning.data());
}

// The item's state on the main context.
class ItemCore {
 public:
  static Result<std::shared_ptr<ItemCore>> create(TrayIconDescription description);
  ItemCore(const ItemCore&) = delete;
  ItemCore& operator=(const ItemCore&) = delete;
  ~ItemCore();

  void set_image(RgbaImage image) {
    pixmap_ = detail::argb32_network_order(image);
    image_ = std::move(image);
    emit("NewIcon");
  }
  void set_tooltip(std::string text) {
    tooltip_ = std::move(text);
    emit("NewToolTip");
  }
  void set_item_state(const std::string& id, ItemState state) { menu_->set_item_state(id, state); }

 private:
  ItemCore() = default;
  Result<void> start(TrayIconDescription description);
  Result<void> own_bus_name();
  std::string watcher_owner() const;
  void emit(const char* signal);
  void register_with_watcher();
  GVariant* property(const char* name) const;
  void deliver(IconEvent event) const;

  static void on_method_call(GDBusConnection*, const char* sender, const char* path,
                             const char* interface, const char* method, GVariant* parameters,
                             GDBusMethodInvocation* invocation, gpointer core);
  static GVariant* on_get_property(GDBusConnection*, const char* sender, const char* path,
                                   const char* interface, const char* name, GError** error,
                                   gpointer core);

  std::weak_ptr<ItemCore> self_;
  detail::GObjectPtr<GDBusConnection> connection_;
  std::string bus_name_;
  bool owns_bus_name_ = false;
  guint object_id_ = 0;
  guint watcher_watch_ = 0;
  // Whether a watcher was there when last seen; the warning is written once per absence.
  bool watcher_present_ = false;
  // The unique bus name of the watcher the item last registered with; empty when none.
  std::string registered_with_;
  std::unique_ptr<DbusMenu> menu_;
  RgbaImage image_;
  std::vector<std::uint8_t> pixmap_;
  std::string tooltip_;
  IconEventHandler on_event_;
};

Result<std::shared_ptr<ItemCore>> ItemCore::create(TrayIconDescription description) {
  std::shared_ptr<ItemCore> core(new ItemCore());
  core->self_ = core;
  VELTO_TRY(core->start(std::move(description)));
  return core;
}

Result<void> ItemCore::start(TrayIconDescription description) {
  GError* error = nullptr;
  connection_.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
  if (!connection_) return fail(glib_error("bus de session injoignable", error));

  pixmap_ = detail::argb32_network_order(description.image);
  image_ = std::move(description.image);
  tooltip_ = std::move(description.tooltip);
  on_event_ = std::move(description.on_event);
  // On the bus before the item's name is taken and before any registration: a host that reads
  // the menu as soon as it learns of the item finds it.
  menu_ = VELTO_TRY(DbusMenu::create(connection_.get(), kMenuObjectPath.data(), description.menu,
                                     std::move(description.on_menu_item)));

  static GDBusNodeInfo* const node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  static const GDBusInterfaceVTable vtable{.method_call = &ItemCore::on_method_call,
                                           .get_property = &ItemCore::on_get_property,
                                           .set_property = nullptr,
                                           .padding = {}};
  object_id_ =
      g_dbus_connection_register_object(connection_.get(), kItemObjectPath.data(),
                                        node->interfaces[0], &vtable, this, nullptr, &error);
  if (object_id_ == 0) {
    return fail(glib_error("objet de la zone de notification impossible à publier", error));
  }
  VELTO_TRY(own_bus_name());

  // Registered at once with the watcher there now: the watch's first report comes only once
  // the main loop runs, which may be long after (the program builds its window first).
  const std::string owner = watcher_owner();
  watcher_present_ = !owner.empty();
  if (watcher_present_) {
    register_with_watcher();
    registered_with_ = owner;
  } else {
    warn_no_notification_area();
  }
  // Called once with the watcher's current state, then at each change of owner: a watcher that
  // appears or restarts gets the item registered again (the one registered with above is not
  // asked twice).
  watcher_watch_ = g_bus_watch_name_on_connection(
      connection_.get(), kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const char*, const char* name_owner, gpointer data) {
        if (auto core = static_cast<std::weak_ptr<ItemCore>*>(data)->lock()) {
          core->watcher_present_ = true;
          if (core->registered_with_ == name_owner) return;
          core->register_with_watcher();
          core->registered_with_ = name_owner;
        }
      },
      [](GDBusConnection*, const char*, gpointer data) {
        auto core = static_cast<std::weak_ptr<ItemCore>*>(data)->lock();
        if (core) core->registered_with_.clear();
        if (core && core->watcher_present_) {
          core->watcher_present_ = false;
          warn_no_notification_area();
        }
      },
      new std::weak_ptr<ItemCore>(self_),
      [](gpointer data) { delete static_cast<std::weak_ptr<ItemCore>*>(data); });
  return {};
}

Result<void> ItemCore::own_bus_name() {
  bus_name_ = fmt::format("org.kde.StatusNotifierItem-{}-1", ::getpid());
  constexpr guint32 kDoNotQueue = 0x4;
  constexpr guint32 kPrimaryOwner = 1;
  GError* error = nullptr;
  GVariantPtr reply(g_dbus_connection_call_sync(
      connection_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", bus_name_.c_str(), kDoNotQueue), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, kBusCallTimeoutMs, nullptr, &error));
  const std::string failure = fmt::format("nom de bus {} impossible à prendre", bus_name_);
  if (!reply) return fail(glib_error(failure, error));
  guint32 answer = 0;
  g_variant_get(reply.get(), "(u)", &answer);
  if (answer != kPrimaryOwner) return fail(Error("nom déjà pris").context(failure));
  owns_bus_name_ = true;
  return {};
}

std::string ItemCore::watcher_owner() const {
  GVariantPtr reply(g_dbus_connection_call_sync(
      connection_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetNameOwner", g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(s)"),
      G_DBUS_CALL_FLAGS_NONE, kBusCallTimeoutMs, nullptr, nullptr));
  const char* owner = "";
  if (reply) g_variant_get(reply.get(), "(&s)", &owner);
  return owner;
}

ItemCore::~ItemCore() {
  if (watcher_watch_ != 0) g_bus_unwatch_name(watcher_watch_);
  if (object_id_ != 0) g_dbus_connection_unregister_object(connection_.get(), object_id_);
  if (owns_bus_name_) {
    // Fire and forget: the connection sends it before any later message of this process.
    g_dbus_connection_call(connection_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "ReleaseName",
                           g_variant_new("(s)", bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE,
                           kBusCallTimeoutMs, nullptr, nullptr, nullptr);
  }
  menu_.reset();
}

void ItemCore::emit(const char* signal) {
  // A signal that cannot be sent (the bus went away) leaves hosts with the old picture; the
  // next change sends a new one.
  g_dbus_connection_emit_signal(connection_.get(), nullptr, kItemObjectPath.data(), kItemInterface,
                                signal, nullptr, nullptr);
}

void ItemCore::register_with_watcher() {
  g_dbus_connection_call(
      connection_.get(), kWatcherName, kWatcherPath, kWatcherInterface,
      "RegisterStatusNotifierItem", g_variant_new("(s)", bus_name_.c_str()), nullptr,
      G_DBUS_CALL_FLAGS_NO_AUTO_START, kBusCallTimeoutMs, nullptr,
      [](GObject* connection, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::weak_ptr<ItemCore>> weak(static_cast<std::weak_ptr<ItemCore>*>(data));
        GError* error = nullptr;
        GVariantPtr reply(
            g_dbus_connection_call_finish(G_DBUS_CONNECTION(connection), result, &error));
        GErrorPtr owned_error(error);
        // A watcher that refuses the item shows nothing either; the next watcher gets a new try.
        auto core = weak->lock();
        if (!reply && core && core->watcher_present_) {
          core->watcher_present_ = false;
          warn_no_notification_area();
        }
      },
      new std::weak_ptr<ItemCore>(self_));
}

GVariant* ItemCore::property(const char* name) const {
  const std::string_view wanted = name;
  if (wanted == "Category") return g_variant_new_string("ApplicationStatus");
  if (wanted == "Id") return g_variant_new_string(kItemId.data());
  if (wanted == "Title") return g_variant_new_string(kItemTitle.data());
  if (wanted == "Status") return g_variant_new_string("Active");
  if (wanted == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (wanted == "Menu") return g_variant_new_object_path(kMenuObjectPath.data());
  if (wanted == "IconPixmap") {
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, pixmap_.data(), pixmap_.size(),
                                                sizeof(std::uint8_t));
    GVariant* pixmap = g_variant_new("(ii@ay)", image_.width, image_.height, bytes);
    return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), &pixmap, 1);
  }
  if (wanted == "ToolTip") {
    // No picture of its own: hosts show the icon beside the text.
    return g_variant_new("(s@a(iiay)ss)", "",
                         g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                         tooltip_.c_str(), "");
  }
  return nullptr;
}

void ItemCore::deliver(IconEvent event) const {
  if (!on_event_) return;
  // A copy: the handler may destroy the icon.
  IconEventHandler handler = on_event_;
  handler(event);
}

void ItemCore::on_method_call(GDBusConnection*, const char*, const char*, const char*,
                              const char* method, GVariant*, GDBusMethodInvocation* invocation,
                              gpointer data) {
  const auto* core = static_cast<const ItemCore*>(data);
  const std::string_view name = method;
  // The host's coordinates say where the pointer was; nothing here depends on them.
  IconEvent event;
  if (name == "Activate") {
    event = {IconEventKind::click, MouseButton::left, ButtonState::released};
  } else if (name == "SecondaryActivate") {
    event = {IconEventKind::click, MouseButton::middle, ButtonState::released};
  } else if (name == "ContextMenu") {
    event = {IconEventKind::click, MouseButton::right, ButtonState::released};
  } else if (name == "Scroll") {
    event = {IconEventKind::scroll, MouseButton::middle, ButtonState::released};
  } else {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                          "méthode inconnue : %s", method);
    return;
  }
  // Answer first: the host must not wait for whatever the click starts.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  core->deliver(event);
}

GVariant* ItemCore::on_get_property(GDBusConnection*, const char*, const char*, const char*,
                                    const char* name, GError** error, gpointer data) {
  GVariant* value = static_cast<const ItemCore*>(data)->property(name);
  if (value == nullptr) {
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "propriété inconnue : %s",
                name);
  }
  return value;
}

// The icon as the program holds it: callable from any thread, everything posted to the core.
class StatusNotifierItem final : public TrayIcon {
 public:
  explicit StatusNotifierItem(std::shared_ptr<ItemCore> core)
      : core_(std::move(core)), weak_core_(core_) {}

  void set_image(RgbaImage image) override {
    post([image = std::move(image)](ItemCore& core) mutable { core.set_image(std::move(image)); });
  }
  void set_tooltip(std::string text) override {
    post([text = std::move(text)](ItemCore& core) mutable { core.set_tooltip(std::move(text)); });
  }
  void set_item_state(std::string id, ItemState state) override {
    post([id = std::move(id), state](ItemCore& core) { core.set_item_state(id, state); });
  }

 private:
  template <class F>
  void post(F change) {
    detail::post_to_context(g_main_context_default(),
                            [weak = weak_core_, change = std::move(change)]() mutable {
                              if (auto core = weak.lock()) change(*core);
                            });
  }

  std::shared_ptr<ItemCore> core_;           // destroyed on the main thread, with the icon
  const std::weak_ptr<ItemCore> weak_core_;  // what posted changes hold
};

}  // namespace

Result<std::unique_ptr<TrayIcon>> StatusNotifierTray::create_icon(TrayIconDescription description) {
  GMainContext* pushed = g_main_context_get_thread_default();
  check_invariant(pushed == nullptr || pushed == g_main_context_default(),
                  "icône de notification créée hors de la boucle principale");
  auto core = VELTO_TRY(ItemCore::create(std::move(description)));
  return std::make_unique<StatusNotifierItem>(std::move(core));
}

}  // namespace velto::tray
