/*
 * Builds the argument vector, lets the caller release what the new program needs, then replaces
 * the process image. The code after execv runs only when that call failed.
 */
#include "platform/updater/program_restart.h"

#include <fmt/format.h>
#include <stdio.h>
#include <unistd.h>

#include <system_error>
#include <vector>

namespace velto::updater {

Error restart_program(const std::filesystem::path& program, std::span<const std::string> arguments,
                      const RestartSteps& steps) {
  std::vector<std::string> argv_text;
  argv_text.push_back(program.string());
  argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // These pointers lead into argv_text, which must be complete by now: growing it later could move
  // the strings.
  for (std::string& argument : argv_text) argv.push_back(argument.data());
  argv.push_back(nullptr);

  if (steps.release) steps.release();
  // What this process buffered would be lost with its image.
  ::fflush(nullptr);
  ::execv(argv_text.front().c_str(), argv.data());
  // Copied at once, since later calls may change errno.
  const int code = errno;
  Error error(fmt::format("{} ne démarre pas : {}", program.string(),
                          std::system_category().message(code)));
  if (steps.recover) steps.recover(error);
  return error;
}

}  // namespace velto::updater
