/*
 * Builds the default command table of the shell: the state query first, then the quick commands,
 * then the session's, which `facilities` may cut short, each spec moved in turn into one list.
 */
#include "app/shell/program_commands.h"

#include <utility>

#include "app/shell/get_state_command.h"
#include "app/shell/quick_commands.h"
#include "app/shell/session_commands.h"

namespace velto::shell {

std::vector<CommandSpec> program_commands(std::shared_ptr<app::AppHandle> app,
                                          const ShellFacilities& facilities) {
  std::vector<CommandSpec> commands;
  commands.push_back(get_state_spec(app));
  for (CommandSpec& command_spec : quick_commands(app)) commands.push_back(std::move(command_spec));
  for (CommandSpec& command_spec : session_commands(app, facilities))
    commands.push_back(std::move(command_spec));
  return commands;
}

}  // namespace velto::shell
