// Starting the program with the computer, as the page's settings tab switches it: the handlers
// of "plugin:autostart|is_enabled", "plugin:autostart|enable" and "plugin:autostart|disable"
// over the desktop's autostart entry (platform/desktop/autostart.h).
//   is_enabled {}  answers whether the entry exists and is not hidden
//   enable     {}  writes the entry; answers null
//   disable    {}  removes it (none is success); answers null
// Arguments other than an object are refused; members are ignored. A failure answers its text
// with its causes.
//
// Main thread: each call touches one small file and is answered at once.
#pragma once

#include <string_view>

#include "app/shell/call_router.h"
#include "platform/desktop/autostart.h"

namespace velto::shell {

inline constexpr std::string_view kAutostartIsEnabledKey = "plugin:autostart|is_enabled";
inline constexpr std::string_view kAutostartEnableKey = "plugin:autostart|enable";
inline constexpr std::string_view kAutostartDisableKey = "plugin:autostart|disable";

// The three handlers, over `autostart` (which must outlive them).
ShellHandlers autostart_handlers(const desktop::Autostart& autostart);

}  // namespace velto::shell
