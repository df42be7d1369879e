// Where a call from the window's page goes. Every call is first decided by the window's grant
// with the page's origin taken from the view's address at receipt (another page is refused
// there, before anything runs, with "Command {} not allowed by ACL"); then a program command
// goes to the dispatcher and a shell key ("plugin:…") to its handler. An admitted call that
// nothing serves is answered "Command {} not found".
//
// Main thread (the bridge's calls arrive there).
#pragma once

#include <functional>
#include <map>
#include <string>

#include "app/config/command_allow_list.h"
#include "app/config/command_authority.h"
#include "app/shell/command_dispatcher.h"
#include "platform/webview/call.h"

namespace velto::shell {

// A handler of one shell key. It gets the call with the grant's records that admitted it (and
// through them the scopes it is held to), and answers the call's reply, now or later.
using ShellHandler = std::function<void(webview::Call call, const config::AdmittedCall& admitted)>;
using ShellHandlers = std::map<std::string, ShellHandler, std::less<>>;

class CallRouter {
 public:
  CallRouter(const config::CommandAllowList& grant, CommandDispatcher& dispatcher,
             ShellHandlers handlers)
      : grant_(grant), dispatcher_(dispatcher), handlers_(std::move(handlers)) {}

  void route(webview::Call call) const;

  // Adds or replaces the handler of `key`.
  void set_handler(std::string key, ShellHandler handler);

 private:
  const config::CommandAllowList& grant_;
  CommandDispatcher& dispatcher_;
  ShellHandlers handlers_;
};

// The origin the grant is asked with: local for an address of the program's own origin,
// else that address.
config::CallOrigin origin_of(const std::string& page_uri);

}  // namespace velto::shell
