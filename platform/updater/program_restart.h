// Replacing the running program with another one (the version an update just made current), in
// the same process: the same arguments, the same environment, so a profile stays a profile.
#pragma once

#include <filesystem>
#include <functional>
#include <span>
#include <string>

#include "drive-core/base/error.h"

namespace velto::updater {

// What the program does around the switch.
struct RestartSteps {
  // Runs first: stops the session (the sync engine, the mount released) and releases the
  // single-instance guard. The guard must be free before the new program starts: it takes the
  // guard as a first instance, and would otherwise hand over to this dying one and end.
  std::function<void()> release;
  // Runs when the new program could not be started, with the error: takes the guard again,
  // starts the connect task again and logs. The process then goes on as before.
  std::function<void(const Error&)> recover;
};

// Runs `steps.release`, then execv's `program` with `arguments` (the command line after the
// program's name; the new program's own name is `program`) and this process's environment.
// Returns only when the program could not be started: then `steps.recover` has run with the
// error, which is returned too ("{program} ne démarre pas : {cause}").
// Call it from one thread while no other thread writes the environment.
[[nodiscard]] Error restart_program(const std::filesystem::path& program,
                                    std::span<const std::string> arguments,
                                    const RestartSteps& steps);

}  // namespace velto::updater
