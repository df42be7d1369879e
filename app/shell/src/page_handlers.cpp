/*
 * Assembles the handlers for events, autostart, the folder dialog and address opening into one map
 * by key. They keep references to the event registry, autostart object and grant, which must
 * outlive them.
 */
#include "app/shell/page_handlers.h"

#include <utility>

#include "app/shell/autostart_handlers.h"
#include "app/shell/event_handlers.h"

namespace velto::shell {

ShellHandlers page_handlers(PageServices services) {
  ShellHandlers handlers = event_handlers(services.events);
  handlers.merge(autostart_handlers(services.autostart));
  handlers.emplace(std::string(kDialogOpenKey),
                   dialog_open_handler(std::move(services.pick_folder)));
  handlers.emplace(std::string(kOpenUrlKey),
                   open_url_handler(services.grant, std::move(services.launch_url)));
  return handlers;
}

}  // namespace velto::shell
