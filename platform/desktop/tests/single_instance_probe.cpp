// A small program with the single-instance guard, for tests that launch it twice:
//   single_instance_probe [ARGS...]
// Prints "premier" when it is the first instance, then one line "reçu : {json}" for each
// launch handed over to it, and "libéré" after SIGUSR1 has released the guard; ends on
// SIGTERM. A second launch prints "transmis" and ends with status 0; one whose first does not
// answer writes the error on standard error and ends with status 1. Without a usable folder
// it writes the warning on standard error, prints "sans garde" and ends with status 0.
// VELTO_PROBE_ANSWER_TIMEOUT_MS shortens the second launch's wait.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>
#include <string>

#include "platform/desktop/single_instance.h"

using velto::desktop::Launch;
using velto::desktop::SingleInstance;

namespace {

void say(const std::string& line) {
  fputs((line + "\n").c_str(), stdout);
  fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  // Blocked before the guard's thread starts, so that only sigwait below takes them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGUSR1);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  SingleInstance::Options options;
  if (const char* timeout = getenv("VELTO_PROBE_ANSWER_TIMEOUT_MS")) {
    options.answer_timeout = std::chrono::milliseconds(std::stol(timeout));
  }
  auto acquired = SingleInstance::acquire(
      Launch::current(argc, argv),
      [](Launch launch) {
        const nlohmann::json record = {{"args", launch.args},
                                       {"cwd", launch.cwd},
                                       {"activation_token", launch.activation_token}};
        say("reçu : " + record.dump());
      },
      options);
  if (!acquired) {
    fprintf(stderr, "%s\n", acquired.error().chain_text().c_str());
    return 1;
  }
  switch (acquired->role) {
    case SingleInstance::Role::kHandedOver:
      say("transmis");
      return 0;
    case SingleInstance::Role::kUnguarded:
      fprintf(stderr, "%s\n", acquired->warning.c_str());
      say("sans garde");
      return 0;
    case SingleInstance::Role::kFirst:
      say("premier");
      break;
  }
  while (true) {
    int signal = 0;
    sigwait(&signals, &signal);
    if (signal == SIGTERM) return 0;
    acquired->guard->release();
    say("libéré");
  }
}
