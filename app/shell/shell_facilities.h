// What the shell offers the program's commands and tasks besides the application handle: the
// start-with-the-computer entry and the tray menu's refresh. The tray and the updater fill in
// theirs when they are set up; until then each does nothing.
//
// Set while the shell is built (main thread), read-only afterwards: any thread may use it then.
#pragma once

#include <functional>

#include "platform/desktop/autostart.h"

namespace velto::shell {

struct ShellFacilities {
  // Starts the program with the computer, with the single argument "--minimized".
  desktop::Autostart autostart = desktop::Autostart::for_this_program({"--minimized"});
  // Matches the tray menu's resume and pause items to the pause in force. Any thread; nothing
  // before the tray exists.
  std::function<void()> refresh_tray_menu = [] {};
};

}  // namespace velto::shell
