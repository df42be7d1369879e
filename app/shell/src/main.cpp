// velto-drive: the desktop client.
#include "app/shell/app_main.h"
#include "platform/cloudfiles/guard_program.h"

int main(int argc, char** argv) {
  // The program is also the guard of its own cloud-only files (see the session's connect).
  if (velto::cloudfiles::started_as_guard(argc, argv)) {
    return velto::cloudfiles::guard_program_main(argc, argv);
  }
  return velto::shell::app_main(argc, argv);
}
