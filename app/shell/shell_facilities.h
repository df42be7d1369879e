// What the shell offers the program's commands and tasks besides the application handle:
// starting with the computer, the update sequence's services, and the stop of long waits when
// the shell goes.
//
// Filled while the shell is built (main thread), read-only afterwards: any thread may use it
// then.
#pragma once

#include <memory>
#include <optional>
#include <stop_token>

#include "app/folders.h"
#include "app/session_services.h"
#include "app/update_task.h"
#include "platform/desktop/autostart.h"

namespace velto::shell {

struct ShellFacilities {
  // Starts the program with the computer, with the single argument "--minimized", under the
  // profile it runs with (a profile's entry is its own).
  desktop::Autostart autostart =
      desktop::Autostart::for_this_program({"--minimized"}, app::profile_name());
  // The update sequence's services; none in a shell without updates (check_update_now is then
  // not one of its commands).
  std::optional<app::UpdateServices> update{};
  // The session's services; none in a shell without sessions (the session's commands are then
  // not among its commands).
  std::shared_ptr<const app::SessionServices> session{};
  // Requested when the shell goes, before it waits for the commands still running: a command
  // that waits (an update check waiting for transfers) ends its wait.
  std::stop_source stopping{};
};

}  // namespace velto::shell
