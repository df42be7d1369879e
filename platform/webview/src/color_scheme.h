// The desktop's light or dark preference, as the XDG desktop portal publishes it.
#pragma once

#include <gio/gio.h>

#include <optional>

namespace velto::webview::detail {

// Whether the portal's "color-scheme" value asks for dark (1); none for a value of another
// form. Accepts the value as ReadOne gives it (u) and as Read gives it (a variant in a variant).
std::optional<bool> prefers_dark(GVariant* value);

// Asks the session bus's desktop portal for its colour scheme, then follows its changes, setting
// GTK's gtk-application-prefer-dark-theme (which the web view's prefers-color-scheme follows).
// Without a bus or a portal nothing changes. Main thread; the first call starts it, later calls
// do nothing.
void follow_portal_color_scheme();

}  // namespace velto::webview::detail
