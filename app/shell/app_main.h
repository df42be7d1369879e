// The program's entry. In order: a DRIVEVELTO_PROFILE that names no profile refused; the
// single-instance guard when no profile is selected (a second launch hands over to the running
// program there, its arguments unread); the arguments; the WebKit folders (a profile's own),
// the settings file, the application state (the sync control with the stored exclusions and
// pause), the shell's builder (the guard, the facilities, the commands, the close handler, the
// setup hook), the compiled-in settings on a thread with an 8 MiB stack, the shell (display,
// hidden window, setup hook), then the main loop until the program is asked to end.
//
// Arguments: --minimized (started with the computer: the window stays hidden), --automation
// (builds with VELTO_AUTOMATION only: a WebDriver session drives the window).
//
// Main thread: the process's first, once.
#pragma once

namespace velto::shell {

// The process's exit status: 0 once the main loop ended or when a running instance took the
// launch over; 1 when the program could not start ("démarrage de l'application: {cause}" on
// standard error); 2 for a profile it refuses ("profil inutilisable : « {value} » …") or, in a
// first instance, an argument it does not know ("argument inconnu : {argument}").
int app_main(int argc, char** argv);

}  // namespace velto::shell
