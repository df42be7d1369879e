// The program's thirteen window commands, gathered into one table: get_state and the four
// quick commands here, the session's and the update's commands from session_commands.h. A name
// missing from the table is answered "Command {} not found".
#pragma once

#include <memory>
#include <vector>

#include "app/app_handle.h"
#include "app/shell/command_dispatcher.h"
#include "app/shell/shell_facilities.h"

namespace velto::shell {

// `facilities` must outlive the table.
std::vector<CommandSpec> program_commands(std::shared_ptr<app::AppHandle> app,
                                          const ShellFacilities& facilities);

}  // namespace velto::shell
