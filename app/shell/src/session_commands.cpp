#include "app/shell/session_commands.h"

#include <optional>
#include <string>
#include <utility>

#include "app/login.h"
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
  if (facilities.session) {
    commands.push_back({.name = "login",
                        .runs = CommandRuns::Task,
                        .body = [app, &facilities](CommandArgs& args) -> Result<CommandAnswer> {
                          const std::string username = VELTO_TRY(args.required_text("username"));
                          std::string password = VELTO_TRY(args.take_secret_text("password"));
                          const std::string root = VELTO_TRY(args.required_text("root"));
                          VELTO_TRY(app::login(*app, *facilities.session, username, password, root,
                                               facilities.stopping.get_token()));
                          return nullptr;
                        }});
  }
  return commands;
}

}  // namespace velto::shell
