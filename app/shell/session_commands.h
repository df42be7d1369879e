// The window commands of the session and of the update check: login, logout, list, set_rule,
// set_default_rule, sync_now and open_web from the session, and check_update_now. None holds a
// worker while it waits for the session slot or the start permit: list, set_rule,
// set_default_rule and sync_now run once they hold the slot (CommandRuns::WithSlot); login,
// logout and open_web go on through callbacks between their waits, and a check_update_now that
// joins the one under way waits for its answer with no worker (CommandRuns::Later). Work on the
// network or the disk (the sign-in's requests, the hand-off's deposit, sign-out's wait for the
// provider's release, the check itself) runs on a task worker.
#pragma once

#include <memory>
#include <vector>

#include "app/app_handle.h"
#include "app/shell/command_dispatcher.h"
#include "app/shell/shell_facilities.h"

namespace velto::shell {

// check_update_now (with `facilities.update` only): one update check at once, answered null,
// or the error and its causes as text once the whole sequence ended; when the program restarts
// into the new version the call is never answered. A call made while a check runs starts none:
// it joins that check and answers its outcome.
// With `facilities.session` only, the session's commands, answering null or the error and its
// causes as text: login {username, password, root} (texts, all required), the password's copies
// wiped; and (app/session_commands.h) logout; list {path}, the array of the folder's entries;
// set_rule {path, rule: text or null}; set_default_rule {rule}; sync_now; open_web. The shell's
// stop ends their requests and sign-out's wait for the provider's release; a call still waiting
// for the slot or the start permit when the dispatcher goes is rejected and does nothing more.
// `facilities` must outlive the table.
std::vector<CommandSpec> session_commands(std::shared_ptr<app::AppHandle> app,
                                          const ShellFacilities& facilities);

}  // namespace velto::shell
