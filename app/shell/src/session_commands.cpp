#include "app/shell/session_commands.h"

namespace velto::shell {

// Built with the session and the update check; until then their names are not found.
std::vector<CommandSpec> session_commands(std::shared_ptr<app::AppHandle>, const ShellFacilities&) {
  return {};
}

}  // namespace velto::shell
