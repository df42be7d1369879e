// The window commands of the session and of the update check: login, logout, list, set_rule,
// set_default_rule, sync_now, open_web (tasks) and check_update_now (a task). Each runs on a
// worker and may wait for the session slot or the network.
#pragma once

#include <memory>
#include <vector>

#include "app/app_handle.h"
#include "app/shell/command_dispatcher.h"
#include "app/shell/shell_facilities.h"

namespace velto::shell {

std::vector<CommandSpec> session_commands(std::shared_ptr<app::AppHandle> app,
                                          const ShellFacilities& facilities);

}  // namespace velto::shell
