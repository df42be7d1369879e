#include "app/shell/session_commands.h"

#include <optional>
#include <string>
#include <utility>

#include "app/update_task.h"

namespace velto::shell {

std::vector<CommandSpec> session_commands(std::shared_ptr<app::AppHandle> app,
                                          const ShellFacilities& facilities) {
  std::vector<CommandSpec> commands;
  if (facilities.update) {
    commands.push_back({.name = "check_update_now",
                        .runs = CommandRuns::Task,
                        .body = [app, &facilities](const CommandArgs&) -> Result<CommandAnswer> {
                          std::optional<std::string> failed = app::check_update_now(
                              *app, *facilities.update, facilities.stopping.get_token());
                          if (failed) return fail(std::move(*failed));
                          return nullptr;
                        }});
  }
  // The session's commands (login, logout, list, set_rule, set_default_rule, sync_now,
  // open_web) come with the session; until then their names are not found.
  return commands;
}

}  // namespace velto::shell
