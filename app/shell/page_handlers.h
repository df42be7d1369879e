// The handlers of the shell keys the page calls, the whole table:
//   plugin:event|listen, plugin:event|unlisten          event_handlers.h
//   plugin:dialog|open                                  dialog_handler.h
//   plugin:autostart|is_enabled, |enable, |disable      autostart_handlers.h
//   plugin:opener|open_url                              opener_handler.h
// The grant admits 91 more shell keys that the page never calls; they have no handler, and the
// router answers them "Command {} not found". Among them "plugin:webview|internal_toggle_devtools":
// the developer tools are on only in a window that WebDriver drives (--automation).
//
// Main thread: the handlers are made and run there.
#pragma once

#include "app/config/command_allow_list.h"
#include "app/shell/call_router.h"
#include "app/shell/dialog_handler.h"
#include "app/shell/opener_handler.h"
#include "platform/desktop/autostart.h"
#include "platform/webview/event_registry.h"

namespace velto::shell {

// What the handlers work on; the references must outlive them.
struct PageServices {
  webview::EventRegistry& events;
  FolderPicker pick_folder;
  const desktop::Autostart& autostart;
  const config::CommandAllowList& grant;
  UrlLauncher launch_url;
};

// The seven handlers, by key.
ShellHandlers page_handlers(PageServices services);

}  // namespace velto::shell
