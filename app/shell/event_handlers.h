// The page's event subscriptions: the handlers of "plugin:event|listen" and
// "plugin:event|unlisten", over the window's event registry.
//   listen   {event, handler}  the page's handler id follows the event; answers the
//                              subscription's id
//   unlisten {event, eventId}  ends that subscription; answers null, also for an unknown id
// An event name is not empty and holds only letters, digits and "-", "/", ":", "_".
//
// Main thread.
#pragma once

#include <string_view>

#include "app/shell/call_router.h"
#include "platform/webview/event_registry.h"

namespace velto::shell {

inline constexpr std::string_view kListenKey = "plugin:event|listen";
inline constexpr std::string_view kUnlistenKey = "plugin:event|unlisten";

// The two handlers, registering in `events` (which must outlive them).
ShellHandlers event_handlers(webview::EventRegistry& events);

// Whether `name` may name an event.
bool valid_event_name(std::string_view name);

}  // namespace velto::shell
