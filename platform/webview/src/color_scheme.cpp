/*
 * Reads the desktop's colour scheme over the session bus without blocking, and copies it into
 * GTK's dark theme setting. The work is a chain of callbacks: on_bus subscribes to changes and
 * asks for the current value, on_read applies the answer or asks once more by the older method,
 * and on_setting_changed applies later changes. Both ways end in apply, which leaves the setting
 * alone when the value has no usable form.
 */
#include "color_scheme.h"

#include <gtk/gtk.h>

namespace velto::webview::detail {
namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettingsInterface = "org.freedesktop.portal.Settings";
constexpr const char* kAppearance = "org.freedesktop.appearance";
constexpr const char* kColorScheme = "color-scheme";
constexpr int kCallTimeoutMs = 5'000;

void apply(GVariant* value) {
  // Tests whether there is an answer, not whether it is dark: an answer of false still sets the
  // light theme.
  if (std::optional<bool> dark = prefers_dark(value)) {
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
                 *dark ? TRUE : FALSE, nullptr);
  }
}

void on_setting_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                        GVariant* parameters, gpointer) {
  const gchar* name_space = nullptr;
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  // The two texts are borrowed from parameters, while the value is a new reference, given back
  // below.
  g_variant_get(parameters, "(&s&sv)", &name_space, &key, &value);
  if (g_strcmp0(name_space, kAppearance) == 0 && g_strcmp0(key, kColorScheme) == 0) apply(value);
  g_variant_unref(value);
}

void read_with(GDBusConnection* bus, const char* method);

void on_read(GObject* source, GAsyncResult* result, gpointer data) {
  // The user data is only a mark, set for ReadOne. The second try with Read carries null, so a
  // failure there cannot start a third.
  const bool was_read_one = data != nullptr;
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (reply == nullptr) {
    // An older portal has Read only; any other failure (no portal) leaves GTK's default.
    if (was_read_one && g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD)) {
      read_with(G_DBUS_CONNECTION(source), "Read");
    }
    g_error_free(error);
    return;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  apply(value);
  g_variant_unref(value);
  g_variant_unref(reply);
}

void read_with(GDBusConnection* bus, const char* method) {
  const bool read_one = g_strcmp0(method, "ReadOne") == 0;
  g_dbus_connection_call(bus, kPortalName, kPortalPath, kSettingsInterface, method,
                         g_variant_new("(ss)", kAppearance, kColorScheme), G_VARIANT_TYPE("(v)"),
                         G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, on_read,
                         read_one ? GINT_TO_POINTER(1) : nullptr);
}

void on_bus(GObject*, GAsyncResult* result, gpointer) {
  GDBusConnection* bus = g_bus_get_finish(result, nullptr);
  if (bus == nullptr) return;
  // The subscription and the connection live as long as the process.
  g_dbus_connection_signal_subscribe(bus, kPortalName, kSettingsInterface, "SettingChanged",
                                     kPortalPath, kAppearance, G_DBUS_SIGNAL_FLAGS_NONE,
                                     on_setting_changed, nullptr, nullptr);
  // Asked after subscribing, so a change made while the read is under way is still heard.
  read_with(bus, "ReadOne");
}

}  // namespace

std::optional<bool> prefers_dark(GVariant* value) {
  if (value == nullptr) return std::nullopt;
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(value);
    // Unwraps one layer per call: a variant holding the number 1 comes back here as the number
    // itself and gives true.
    std::optional<bool> dark = prefers_dark(inner);
    g_variant_unref(inner);
    return dark;
  }
  if (!g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) return std::nullopt;
  // Other numbers, such as 0 or 2, give false rather than none.
  return g_variant_get_uint32(value) == 1;
}

void follow_portal_color_scheme() {
  static bool started = false;
  if (started) return;
  started = true;
  g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_bus, nullptr);
}

}  // namespace velto::webview::detail
