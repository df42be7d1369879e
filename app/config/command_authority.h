// The decision on every call that a page makes through the window's bridge, taken from the
// window's grant before any handler or program command runs.
//
// Pure functions over a grant that does not change: callable from any thread, no lock. The
// bridge calls decide_call on the thread that receives the page's calls.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/config/command_allow_list.h"
#include "drive-core/base/error.h"

namespace velto::config {

// Where the calling page comes from, taken from the web view when the call is received, never
// from what the page says about itself.
struct CallOrigin {
  // Absent for the program's own page (served on velto://localhost); else the page's address.
  std::optional<std::string> remote_url{};

  static CallOrigin local() { return {}; }
  static CallOrigin remote(std::string url) { return {.remote_url = std::move(url)}; }
};

struct CallRequest {
  std::string_view key{};  // exactly as the page sent it: "plugin:event|listen", "get_state"
  std::string_view window_label{};
  std::string_view webview_label{};
  CallOrigin origin{};
};

enum class CallRoute {
  ProgramCommand,  // a bare name: goes to the program's command dispatcher
  ShellCommand,    // a "plugin:" key: goes to the shell's handler of that key
};

struct AdmittedCall {
  CallRoute route;
  // The grant's records that admit the call, valid as long as the grant. Empty for a program
  // command from the program's own page when the grant does not check the program's commands:
  // it is not consulted then.
  std::vector<const GrantedCommand*> records{};
};

// Decides a call:
// 1. A bare name from the program's own page, when the grant does not check the program's own
//    commands, is admitted as a ProgramCommand without consulting the grant.
// 2. Otherwise a record of denied_commands under the key whose context matches the page
//    refuses the call, whatever its labels.
// 3. Otherwise a record of allowed_commands under the key whose context matches the page and
//    whose window or web-view patterns match a label admits it.
// 4. Otherwise the call is refused with "Command {key} not allowed by ACL", shell and program
//    commands alike.
// Keys compare exactly: letter case and spaces count.
[[nodiscard]] Result<AdmittedCall> decide_call(const CommandAllowList& grant,
                                               const CallRequest& request);

// The answer to an admitted call that nothing serves: "Command {key} not found".
Error command_not_found(std::string_view key);

// The granted shell keys ("plugin:…"), in byte order. The shell answers an admitted key that it
// has no handler for with command_not_found.
std::vector<std::string_view> granted_shell_keys(const CommandAllowList& grant);

}  // namespace velto::config
