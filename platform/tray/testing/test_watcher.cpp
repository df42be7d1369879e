/*
 * Plays the notification area on the session bus for tests. start launches a thread on which run
 * makes a GLib context, connects, and reports the outcome through a promise before it enters the
 * loop. The GDBus callbacks then run on that thread, record registrations and signals under
 * mutex_, and wake the waiting methods through changed_. The reading and calling methods take the
 * last registration as their target, make a blocking call over the same connection from the
 * caller's thread, and unpack the reply. The destructor asks the loop to quit, and the thread
 * itself releases what it built.
 */
#include "platform/tray/testing/test_watcher.h"

#include <fmt/format.h>

#include <utility>

#include "glib_ptr.h"

namespace velto::tray::testing {
namespace {

using detail::glib_error;

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
// GDBus takes its timeout as an int in milliseconds, so the 20 seconds of kDeadline become 20000.
constexpr int kCallTimeoutMs =
    static_cast<int>(std::chrono::milliseconds(TestWatcher::kDeadline).count());

// GDBus checks incoming calls against this description: undeclared methods, properties and
// argument types are refused before the callbacks run, so these unpack their arguments unchecked.
constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem">
      <arg name="service" type="s" direction="in"/>
    </method>
    <method name="RegisterStatusNotifierHost">
      <arg name="service" type="s" direction="in"/>
    </method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered">
      <arg name="service" type="s"/>
    </signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)xml";

TestWatcher::Pixmap read_pixmap(GVariant* entry) {
  TestWatcher::Pixmap pixmap;
  // The "@ay" format hands over a reference of our own to the byte array, released once the bytes
  // are copied.
  GVariant* bytes = nullptr;
  g_variant_get(entry, "(ii@ay)", &pixmap.width, &pixmap.height, &bytes);
  gsize size = 0;
  const auto* data = static_cast<const std::uint8_t*>(
      g_variant_get_fixed_array(bytes, &size, sizeof(std::uint8_t)));
  // An empty array comes back as a null pointer with size 0, which assign takes as an empty range.
  pixmap.argb.assign(data, data + size);
  g_variant_unref(bytes);
  return pixmap;
}

std::vector<TestWatcher::Pixmap> read_pixmaps(GVariant* array) {
  std::vector<TestWatcher::Pixmap> pixmaps;
  const gsize count = g_variant_n_children(array);
  for (gsize i = 0; i < count; ++i) {
    GVariant* entry = g_variant_get_child_value(array, i);
    pixmaps.push_back(read_pixmap(entry));
    g_variant_unref(entry);
  }
  return pixmaps;
}

// One (ia{sv}av) layout node and its children.
TestWatcher::MenuNode read_menu_node(GVariant* node) {
  TestWatcher::MenuNode menu;
  GVariant* properties = nullptr;
  GVariant* children = nullptr;
  g_variant_get(node, "(i@a{sv}@av)", &menu.id, &properties, &children);
  // The "&s" format lends a pointer into properties, so each text is copied into the node before
  // properties is released. A key that is absent or of another type leaves the node's default.
  const char* text = nullptr;
  if (g_variant_lookup(properties, "label", "&s", &text)) menu.label = text;
  if (g_variant_lookup(properties, "type", "&s", &text)) menu.type = text;
  if (g_variant_lookup(properties, "children-display", "&s", &text)) menu.children_display = text;
  // GVariant writes a boolean as a gboolean, which is an int; passing the address of the bool
  // field would write past it.
  gboolean enabled = TRUE;
  if (g_variant_lookup(properties, "enabled", "b", &enabled)) menu.enabled = enabled;
  const gsize count = g_variant_n_children(children);
  for (gsize i = 0; i < count; ++i) {
    // The children have type "av": each is wrapped in a variant that must be opened first, and
    // both the wrapper and its content are references to release.
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    menu.children.push_back(read_menu_node(child));
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(properties);
  return menu;
}

}  // namespace

// The result points into this tree, so it is valid only while the tree lives unchanged. The node
// itself is tested before its children.
const TestWatcher::MenuNode* TestWatcher::MenuNode::find(std::string_view wanted) const {
  if (label == wanted) return this;
  for (const MenuNode& child : children) {
    if (const MenuNode* found = child.find(wanted)) return found;
  }
  return nullptr;
}

Result<std::unique_ptr<TestWatcher>> TestWatcher::start() {
  std::unique_ptr<TestWatcher> watcher(new TestWatcher());
  std::promise<Result<void>> ready;
  std::future<Result<void>> started = ready.get_future();
  // The thread keeps a reference to the object, not to the unique_ptr, so returning the pointer to
  // the caller does not disturb it.
  watcher->thread_ = std::thread(
      [&watcher = *watcher, ready = std::move(ready)]() mutable { watcher.run(ready); });
  // Blocks until connect has finished on the other thread; the promise also makes connection_,
  // context_ and loop_ visible to this one.
  Result<void> outcome = started.get();
  if (!outcome) {
    watcher->thread_.join();
    return fail(std::move(outcome).error());
  }
  return watcher;
}

void TestWatcher::run(std::promise<Result<void>>& ready) {
  context_ = g_main_context_new();
  // Must come before connect: GDBus delivers method calls and signals to the context that was the
  // thread's default when the object was registered or the signal subscribed.
  g_main_context_push_thread_default(context_);
  loop_ = g_main_loop_new(context_, FALSE);
  Result<void> connected = connect();
  // Read before the result is moved into the promise, since it decides below whether the loop
  // runs.
  const bool ok = connected.has_value();
  // Set before the loop starts, because g_main_loop_run returns only at the end and start would
  // wait for it.
  ready.set_value(std::move(connected));
  if (ok) g_main_loop_run(loop_);
  disconnect();
  g_main_loop_unref(loop_);
  g_main_context_pop_thread_default(context_);
  g_main_context_unref(context_);
}

Result<void> TestWatcher::connect() {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (address == nullptr) return fail(glib_error("adresse du bus de session inconnue", error));
  // A connection made from the address is separate from the one g_bus_get_sync shares across the
  // process, so disconnect can close it without cutting off other users. The message bus flag
  // makes GDBus introduce itself to the bus and get a unique name.
  connection_ = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (connection_ == nullptr) return fail(glib_error("bus de session injoignable", error));

  // Parsed once per process and never released; later watchers reuse it.
  static GDBusNodeInfo* const node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  static const GDBusInterfaceVTable vtable{.method_call = &TestWatcher::on_method_call,
                                           .get_property = &TestWatcher::on_get_property,
                                           .set_property = nullptr,
                                           .padding = {}};
  // The object is published before the name is requested, so an item that reacts to the name
  // appearing already finds something to register with.
  object_id_ = g_dbus_connection_register_object(connection_, kWatcherPath, node->interfaces[0],
                                                 &vtable, this, nullptr, &error);
  if (object_id_ == 0) return fail(glib_error("objet du veilleur impossible à publier", error));
  // Null filters match every sender, interface, member and path; on_signal sorts the signals by
  // member name.
  signal_subscription_ = g_dbus_connection_signal_subscribe(
      connection_, nullptr, nullptr, nullptr, nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      &TestWatcher::on_signal, this, nullptr);

  // With this flag the bus does not queue the request behind a present owner. Any answer other
  // than primary owner is a failure, for instance when a desktop's own watcher holds the name.
  constexpr guint32 kDoNotQueue = 0x4;
  constexpr guint32 kPrimaryOwner = 1;
  GVariant* reply = g_dbus_connection_call_sync(
      connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", kWatcherName, kDoNotQueue), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  if (reply == nullptr) return fail(glib_error("nom du veilleur impossible à prendre", error));
  guint32 answer = 0;
  g_variant_get(reply, "(u)", &answer);
  g_variant_unref(reply);
  if (answer != kPrimaryOwner) return fail("nom du veilleur déjà pris");
  return {};
}

// Also runs after connect stopped partway, so each step checks that there is something to undo. A
// zero id means that the registration or subscription was never made.
void TestWatcher::disconnect() {
  if (connection_ == nullptr) return;
  if (signal_subscription_ != 0)
    g_dbus_connection_signal_unsubscribe(connection_, signal_subscription_);
  if (object_id_ != 0) g_dbus_connection_unregister_object(connection_, object_id_);
  // Closing drops every name the connection owns.
  g_dbus_connection_close_sync(connection_, nullptr, nullptr);
  g_object_unref(connection_);
  connection_ = nullptr;
}

TestWatcher::~TestWatcher() {
  // The quit is queued in the thread's context instead of being called here: if the thread has not
  // yet entered g_main_loop_run, the request waits there, whereas a direct g_main_loop_quit would
  // be lost when the loop starts.
  g_main_context_invoke(
      context_,
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      loop_);
  thread_.join();
}

void TestWatcher::on_method_call(GDBusConnection* connection, const char* sender, const char*,
                                 const char*, const char* method, GVariant* parameters,
                                 GDBusMethodInvocation* invocation, gpointer data) {
  auto* watcher = static_cast<TestWatcher*>(data);
  // Borrowed from parameters, which belong to the invocation, so it must not be used after the
  // reply below has consumed that.
  const char* service = nullptr;
  g_variant_get(parameters, "(&s)", &service);
  if (std::string_view(method) == "RegisterStatusNotifierItem") {
    {
      // Both strings are copied under the lock, which is released before the waiters are woken and
      // the signal is sent.
      std::lock_guard lock(watcher->mutex_);
      watcher->registrations_.push_back({.service = service, .sender = sender});
    }
    watcher->changed_.notify_all();
    // The null destination broadcasts the signal to whoever listens on the bus.
    g_dbus_connection_emit_signal(connection, nullptr, kWatcherPath,
                                  "org.kde.StatusNotifierWatcher", "StatusNotifierItemRegistered",
                                  g_variant_new("(s)", service), nullptr);
  }
  // Both methods get an empty reply, and for a host registration this is all that happens. Without
  // a reply the caller would wait until its timeout.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* TestWatcher::on_get_property(GDBusConnection*, const char*, const char*, const char*,
                                       const char* name, GError**, gpointer data) {
  auto* watcher = static_cast<TestWatcher*>(data);
  const std::string_view wanted = name;
  if (wanted == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
  if (wanted == "ProtocolVersion") return g_variant_new_int32(0);
  // Only RegisteredStatusNotifierItems is left here, as GDBus refuses undeclared names. The
  // services are listed as they were received, in order of arrival, with repeats kept.
  GVariantBuilder services;
  g_variant_builder_init(&services, G_VARIANT_TYPE("as"));
  std::lock_guard lock(watcher->mutex_);
  for (const Registration& registration : watcher->registrations_) {
    g_variant_builder_add(&services, "s", registration.service.c_str());
  }
  return g_variant_builder_end(&services);
}

void TestWatcher::on_signal(GDBusConnection*, const char*, const char*, const char*,
                            const char* member, GVariant*, gpointer data) {
  auto* watcher = static_cast<TestWatcher*>(data);
  {
    std::lock_guard lock(watcher->mutex_);
    // A member seen for the first time starts from 0, so its count becomes 1.
    ++watcher->signals_[member];
  }
  watcher->changed_.notify_all();
}

bool TestWatcher::wait_for_registrations(std::size_t count) {
  std::unique_lock lock(mutex_);
  // The count runs from the start of the watcher and is never reset, so registrations that came
  // before the call satisfy it at once. To wait for another one after the first, ask for 2.
  return changed_.wait_for(lock, kDeadline, [&] { return registrations_.size() >= count; });
}

std::vector<TestWatcher::Registration> TestWatcher::registrations() const {
  std::lock_guard lock(mutex_);
  return registrations_;
}

std::size_t TestWatcher::signal_count(std::string_view member) const {
  std::lock_guard lock(mutex_);
  auto found = signals_.find(member);
  return found == signals_.end() ? 0 : found->second;
}

bool TestWatcher::wait_for_signals(std::string_view member, std::size_t count) {
  std::unique_lock lock(mutex_);
  // Counts are cumulative here too: read signal_count before the action and wait for one more, for
  // example 4 when it returned 3.
  return changed_.wait_for(lock, kDeadline, [&] {
    auto found = signals_.find(member);
    return found != signals_.end() && found->second >= count;
  });
}

// Returns a copy, so mutex_ is free during the bus call that follows and the callbacks can go on
// recording.
Result<TestWatcher::Item> TestWatcher::last_item() const {
  std::lock_guard lock(mutex_);
  if (registrations_.empty()) return fail("aucun élément enregistré");
  const Registration& last = registrations_.back();
  // As panels read it: a path names an object of the caller, a bus name the usual object.
  if (last.service.starts_with('/')) return Item{.bus_name = last.sender, .path = last.service};
  // For example, "org.kde.StatusNotifierItem-42-1" gives that bus name with the usual path, while
  // "/Item" sent by ":1.7" has already returned bus name ":1.7" with path "/Item".
  return Item{.bus_name = last.service, .path = "/StatusNotifierItem"};
}

Result<TestWatcher::VariantPtr> TestWatcher::call(const Item& target, const char* interface,
                                                  const char* method, GVariant* parameters,
                                                  const char* reply_type) {
  GError* error = nullptr;
  // The call takes over the floating parameters. A reply whose type differs from reply_type comes
  // back as an error, so callers can unpack the outer tuple unchecked. Without auto-start, calling
  // an item that has left the bus fails and does not launch a service. GDBus receives the reply on
  // its own worker thread, so this wait does not depend on loop_.
  GVariant* reply = g_dbus_connection_call_sync(
      connection_, target.bus_name.c_str(), target.path.c_str(), interface, method, parameters,
      reply_type ? G_VARIANT_TYPE(reply_type) : nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
      kCallTimeoutMs, nullptr, &error);
  if (reply == nullptr) return fail(glib_error(fmt::format("appel de {} refusé", method), error));
  return VariantPtr(reply);
}

Result<TestWatcher::VariantPtr> TestWatcher::item_property(std::string_view name) {
  Item item = VELTO_TRY(last_item());
  const std::string property(name);
  VariantPtr reply =
      VELTO_TRY(call(item, "org.freedesktop.DBus.Properties", "Get",
                     g_variant_new("(ss)", kItemInterface, property.c_str()), "(v)"));
  // The value has its own reference and outlives the reply. The "(v)" type says nothing about its
  // content, so the callers check that before reading it.
  GVariant* value = nullptr;
  g_variant_get(reply.get(), "(v)", &value);
  return VariantPtr(value);
}

Result<std::string> TestWatcher::string_property(std::string_view name) {
  VariantPtr value = VELTO_TRY(item_property(name));
  // Object paths are accepted as well because the item's Menu property is one;
  // g_variant_get_string reads both types.
  if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING) &&
      !g_variant_is_of_type(value.get(), G_VARIANT_TYPE_OBJECT_PATH)) {
    return fail(fmt::format("{} n'est pas un texte", name));
  }
  return std::string(g_variant_get_string(value.get(), nullptr));
}

Result<bool> TestWatcher::bool_property(std::string_view name) {
  VariantPtr value = VELTO_TRY(item_property(name));
  if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN)) {
    return fail(fmt::format("{} n'est pas un booléen", name));
  }
  return g_variant_get_boolean(value.get()) != FALSE;
}

Result<std::vector<TestWatcher::Pixmap>> TestWatcher::icon_pixmaps() {
  VariantPtr value = VELTO_TRY(item_property("IconPixmap"));
  // Checked first because read_pixmap unpacks with a fixed format, and GLib treats a mismatch as a
  // programming error, not as a failure it reports.
  if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE("a(iiay)"))) {
    return fail("IconPixmap de type inattendu");
  }
  return read_pixmaps(value.get());
}

Result<TestWatcher::ToolTip> TestWatcher::tool_tip() {
  VariantPtr value = VELTO_TRY(item_property("ToolTip"));
  if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE("(sa(iiay)ss)"))) {
    return fail("ToolTip de type inattendu");
  }
  const char* icon_name = nullptr;
  GVariant* pixmaps = nullptr;
  const char* title = nullptr;
  const char* description = nullptr;
  g_variant_get(value.get(), "(&s@a(iiay)&s&s)", &icon_name, &pixmaps, &title, &description);
  // The three texts are borrowed from value and copied here, before value is released on return;
  // pixmaps is a reference of its own and is released by hand.
  ToolTip tip{.icon_name = icon_name,
              .pixmaps = read_pixmaps(pixmaps),
              .title = title,
              .description = description};
  g_variant_unref(pixmaps);
  return tip;
}

Result<void> TestWatcher::click(std::string_view method, int x, int y) {
  Item item = VELTO_TRY(last_item());
  // A string_view need not end in a null character, while GDBus expects a C string.
  const std::string name(method);
  VELTO_TRY(call(item, kItemInterface, name.c_str(), g_variant_new("(ii)", x, y), "()"));
  return {};
}

Result<void> TestWatcher::scroll(int delta, std::string_view orientation) {
  Item item = VELTO_TRY(last_item());
  const std::string direction(orientation);
  VELTO_TRY(
      call(item, kItemInterface, "Scroll", g_variant_new("(is)", delta, direction.c_str()), "()"));
  return {};
}

Result<TestWatcher::MenuNode> TestWatcher::menu_layout() {
  Item item = VELTO_TRY(last_item());
  // The menu is a separate object on the same bus name, at the path that the item's Menu property
  // gives.
  item.path = VELTO_TRY(string_property("Menu"));
  // An empty list asks for all properties; the array holds just the terminator that "^as" needs.
  const char* all_properties[] = {nullptr};
  // Parent 0 is the root of the menu and depth -1 asks for all levels below it.
  VariantPtr reply =
      VELTO_TRY(call(item, kMenuInterface, "GetLayout",
                     g_variant_new("(ii^as)", 0, -1, all_properties), "(u(ia{sv}av))"));
  guint32 revision = 0;
  GVariant* root = nullptr;
  g_variant_get(reply.get(), "(u@(ia{sv}av))", &revision, &root);
  MenuNode menu = read_menu_node(root);
  g_variant_unref(root);
  return menu;
}

Result<void> TestWatcher::menu_event(int id, std::string_view event) {
  Item item = VELTO_TRY(last_item());
  item.path = VELTO_TRY(string_property("Menu"));
  const std::string name(event);
  // The event carries filler data, the integer 0 in a variant, and timestamp 0. The empty reply
  // type means success is reported only once the menu has answered.
  VELTO_TRY(call(item, kMenuInterface, "Event",
                 g_variant_new("(isvu)", id, name.c_str(), g_variant_new_int32(0), 0u), "()"));
  return {};
}

Result<std::vector<std::string>> TestWatcher::object_interfaces(std::string_view bus_name,
                                                                std::string_view path) {
  const Item target{.bus_name = std::string(bus_name), .path = std::string(path)};
  VariantPtr reply =
      VELTO_TRY(call(target, "org.freedesktop.DBus.Introspectable", "Introspect", nullptr, "(s)"));
  // Borrowed from reply, which therefore has to live until the XML is parsed.
  const char* xml = nullptr;
  g_variant_get(reply.get(), "(&s)", &xml);
  GError* error = nullptr;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, &error);
  if (node == nullptr) return fail(glib_error("description de l'objet illisible", error));
  std::vector<std::string> names;
  // The array ends with a null entry, and the pointer itself is null when the XML declares no
  // interface; that gives an empty list, not an error.
  for (GDBusInterfaceInfo** interface = node->interfaces; interface && *interface; ++interface) {
    names.emplace_back((*interface)->name);
  }
  g_dbus_node_info_unref(node);
  return names;
}

}  // namespace velto::tray::testing
