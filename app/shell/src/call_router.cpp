/*
 * Decides whether a webview call is admitted and hands it to the code that answers it. The page's
 * address gives the call's origin, the grant is consulted with it, and an admitted call goes
 * either to the command dispatcher or to a handler registered here by key.
 */
#include "app/shell/call_router.h"

#include <utility>

#include "platform/webview/own_page.h"

namespace velto::shell {

config::CallOrigin origin_of(const std::string& page_uri) {
  if (webview::is_own_page(page_uri)) return config::CallOrigin::local();
  return config::CallOrigin::remote(page_uri);
}

void CallRouter::set_handler(std::string key, ShellHandler handler) {
  handlers_.insert_or_assign(std::move(key), std::move(handler));
}

void CallRouter::route(webview::Call call) const {
  Result<config::AdmittedCall> admitted =
      config::decide_call(grant_, {.key = call.key,
                                   .window_label = call.window_label,
                                   .webview_label = call.webview_label,
                                   .origin = origin_of(call.page_uri)});
  if (!admitted) {
    std::move(call.reply).reject(admitted.error().message());
    return;
  }
  if (admitted->route == config::CallRoute::ProgramCommand) {
    // The dispatcher takes the call by reference and returns false before moving anything out of
    // it, so the reply is still usable for the rejection.
    if (!dispatcher_.dispatch_command(call)) {
      std::move(call.reply).reject(config::command_not_found(call.key).message());
    }
    return;
  }
  auto handler = handlers_.find(call.key);
  if (handler == handlers_.end()) {
    std::move(call.reply).reject(config::command_not_found(call.key).message());
    return;
  }
  handler->second(std::move(call), *admitted);
}

}  // namespace velto::shell
