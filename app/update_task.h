// The update sequence: the periodic update task and the on-demand check, around the updater
// facility (platform/updater). A check shows its progress as the update text of the
// application state and in the activity log:
//   1. the update text "Recherche d'une mise à jour…";
//   2. the updater is obtained, then the manifest is checked: when either fails the text
//      becomes "Mises à jour indisponibles pour l'instant ({error and its causes})" (so a build
//      without an update key ends every check with that text); without an update "À jour
//      (dernière vérification à {HH:MM})", the local time the answer came;
//   3. with an update to V: the log line "mise à jour {V} disponible", then while transfers run,
//      at most kTransferWaitSteps times, the text "Version {V} : installation après les
//      transferts en cours" and a sleep of kTransferWaitStep;
//   4. the text "Téléchargement de la version {V}…", then the download and install; a failure
//      is wrapped in "installation de la mise à jour" and leaves the text as it is;
//   5. the log line "version {V} installée, redémarrage" and the restart. A restart that could
//      not start the new program logs "redémarrage impossible : {error}" and the check ends in
//      success: the new version is installed, and the program goes on as before.
//
// Threads: every function runs on the caller's thread (a task of the handle, or a command's)
// and blocks; waits are on the handle's clock and end at `stop`. Nothing keeps the periodic
// task and an on-demand check apart: both may run at once, each setting the update text; the
// facility lets their installs take turns. The update text's lock is taken alone (app_state.h);
// nothing is held across the facility's calls, a sleep or "changed".
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "app/app_handle.h"
#include "drive-core/base/error.h"
#include "platform/updater/program_restart.h"
#include "platform/updater/updater.h"

namespace velto::app {

// The first check comes this long after the task starts...
inline constexpr std::chrono::seconds kFirstUpdateCheckDelay{60};
// ...and each next one this long after the end of the previous one (six hours).
inline constexpr std::chrono::seconds kUpdateCheckInterval{21'600};
// The wait for running transfers before an install: at most this many steps of this length
// (half an hour).
inline constexpr int kTransferWaitSteps = 360;
inline constexpr std::chrono::seconds kTransferWaitStep{5};

// What the sequence asks of the world besides the handle. Copies share what they hold; the
// functions may be called from several threads at once.
struct UpdateServices {
  // Obtains the updater, once per check.
  std::function<Result<updater::Updater>()> obtain_updater = [] {
    return updater::Updater::create(updater::compiled_update_settings());
  };
  // Restarts the program into `updater.restart_target()`. The program's never returns when the
  // new program starts; it returns the error when it could not be started, once the program
  // took up again where it was. A test's stand-in records the call and returns success.
  // Must be set.
  std::function<Result<void>(const updater::Updater& updater)> restart;
};

// The program's services: the updater from the build's settings (obtain_updater's default), and
// a restart that runs `updater::restart_program(updater.restart_target(), arguments, steps)`,
// one restart at a time. `arguments` are the program's command line after its name; `steps`
// are the program's own (the session stopped and the guard released; on failure the guard
// taken again and the connect task started again: the sequence logs the failure itself).
[[nodiscard]] UpdateServices program_update_services(std::vector<std::string> arguments,
                                                     updater::RestartSteps steps);

// Replaces the update text under its lock, releases it, then sends "changed".
void set_update_status(AppHandle& app, std::string text);

// One check, the whole sequence above. Fails with the error that ended it: the updater's, the
// check's, or the install's wrapped in "installation de la mise à jour"; with "mise à jour
// interrompue" when `stop` ended a wait for transfers. Logs no failure of its own.
[[nodiscard]] Result<void> check_for_update(AppHandle& app, const UpdateServices& services,
                                            std::stop_token stop = {});

// The periodic task: sleeps kFirstUpdateCheckDelay, then checks, logs a failure as "mise à
// jour : {error and its causes}" and sleeps kUpdateCheckInterval from the end of the check,
// again and again. Returns only at `stop` (a check it cuts short is not logged).
void update_task(AppHandle& app, const UpdateServices& services, std::stop_token stop);

// The window command `check_update_now`: one check at once. None when it succeeded, else the
// error and its causes as text ("{message}: {cause}: …"). Logs no failure.
[[nodiscard]] std::optional<std::string> check_update_now(AppHandle& app,
                                                          const UpdateServices& services,
                                                          std::stop_token stop = {});

}  // namespace velto::app
