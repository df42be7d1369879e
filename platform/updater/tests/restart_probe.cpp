// A program that updates itself, for the real restart test. Installed as
// {install}/versions/{version}/velto-drive, it reads its version from its folder's name and
// takes the single-instance guard; without it, it prints "{version} pas premier" and ends with
// status 3.
//   0.2.1: prints "0.2.1 premier", updates itself from the manifest at VELTO_PROBE_MANIFEST_URL
//   with the key VELTO_PROBE_PUBKEY, and restarts into the new current version with its own
//   arguments, releasing the guard first. A failure is printed and ends it with status 4.
//   Any other version: writes "{version} {pid} {arguments…}" to the file VELTO_PROBE_MARKER,
//   prints "{version} premier" and ends with status 0.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "drive-core/api/plain_loopback.h"
#include "platform/desktop/single_instance.h"
#include "platform/updater/program_restart.h"
#include "platform/updater/updater.h"

namespace {

namespace fs = std::filesystem;
namespace desktop = velto::desktop;
namespace updater = velto::updater;

void say(const std::string& line) {
  fputs((line + "\n").c_str(), stdout);
  fflush(stdout);
}

std::string environment(const char* name) {
  const char* value = getenv(name);
  return value ? value : "";
}

int update_and_restart(const std::vector<std::string>& arguments, desktop::SingleInstance& guard) {
  auto made = updater::Updater::create({.endpoints = {environment("VELTO_PROBE_MANIFEST_URL")},
                                        .pubkey = environment("VELTO_PROBE_PUBKEY")},
                                       {.running_version = "0.2.1"});
  if (!made) {
    say("échec : " + made.error().chain_text());
    return 4;
  }
  auto found = made->check();
  if (!found || !*found) {
    say("échec : " + (found ? std::string("pas de mise à jour") : found.error().chain_text()));
    return 4;
  }
  auto installed = made->download_and_install(**found);
  if (!installed) {
    say("échec : " + installed.error().chain_text());
    return 4;
  }
  const velto::Error error = updater::restart_program(
      made->restart_target(), arguments,
      {.release = [&] { guard.release(); },
       .recover = [](const velto::Error& e) { say("échec : " + e.chain_text()); }});
  (void)error;
  return 4;
}

}  // namespace

int main(int argc, char** argv) {
  // The test's update server answers in plain http on loopback.
  velto::api::allow_plain_loopback(true);
  const fs::path program = fs::read_symlink("/proc/self/exe");
  const std::string version = program.parent_path().filename().string();
  const std::vector<std::string> arguments(argv + 1, argv + argc);

  auto acquired = desktop::SingleInstance::acquire(desktop::Launch::current(argc, argv),
                                                   [](desktop::Launch) {});
  if (!acquired || acquired->role != desktop::SingleInstance::Role::kFirst) {
    say(version + " pas premier");
    return 3;
  }
  if (version == "0.2.1") {
    say("0.2.1 premier");
    return update_and_restart(arguments, *acquired->guard);
  }
  std::string marker = version + " " + std::to_string(getpid());
  for (const std::string& argument : arguments) marker += " " + argument;
  std::ofstream(environment("VELTO_PROBE_MARKER")) << marker;
  say(version + " premier");
  return 0;
}
