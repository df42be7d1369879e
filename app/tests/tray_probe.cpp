// A small program for the tray tests that need a process of their own:
//   tray_probe quit       the first instance of the program with a transfer registered, the
//                         copy of its file taken and held, and a task that never ends: prints
//                         "socket présente" or "socket absente", then "copie {its path}" or
//                         why not, then chooses "quit" in its tray menu. A static object prints
//                         "destructeurs statiques" if the process ends through exit().
//   tray_probe second     a second launch: prints "transmis" and ends with status 0 once the
//                         first instance took the launch over, else prints the role and ends
//                         with status 1.
//   tray_probe minimized  prints "oui" or "non": whether the process counts as started
//                         minimized.
// Any further arguments are only part of the process's command line.
#include <stdio.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "app/testing/recording_app_handle.h"
#include "app/tray_menu.h"
#include "drive-fs/upload_snapshot.h"
#include "platform/desktop/single_instance.h"
#include "platform/tray/testing/recording_tray.h"

namespace {

using velto::desktop::Launch;
using velto::desktop::SingleInstance;

void say(const std::string& line) {
  fputs((line + "\n").c_str(), stdout);
  fflush(stdout);
}

struct Trap {
  ~Trap() { say("destructeurs statiques"); }
};

int quit(int argc, char** argv) {
  auto acquired = SingleInstance::acquire(Launch::current(argc, argv), [](Launch) {});
  if (!acquired || acquired->role != SingleInstance::Role::kFirst) {
    say("pas premier");
    return 1;
  }
  static Trap trap;
  const std::filesystem::path socket =
      std::filesystem::path(getenv("XDG_RUNTIME_DIR")) / "velto-drive" / "instance.sock";

  auto app = velto::app::testing::RecordingAppHandle::make();
  auto transfer = app->state()->control->begin_transfer(
      "gros fichier.bin", velto::sync::TransferDirection::Upload, 1 << 30);
  app->spawn("transfer", [](std::stop_token stop) {
    // Runs until it is stopped, which nothing does.
    std::mutex mutex;
    std::condition_variable_any never;
    std::unique_lock lock(mutex);
    never.wait(lock, stop, [] { return false; });
  });

  // The upload's copy, held until the process ends.
  const std::filesystem::path file = std::filesystem::path(getenv("HOME")) / "gros fichier.bin";
  FILE* written = fopen(file.c_str(), "w");
  fputs("contenu en clair", written);
  fclose(written);
  FILE* source = fopen(file.c_str(), "r");
  auto copy = velto::sync::take_snapshot({}, fileno(source), "gros fichier.bin");

  velto::tray::testing::RecordingTray tray;
  SingleInstance* guard = acquired->guard.get();
  auto setup = velto::app::setup_tray(*app, tray,
                                      {.release_single_instance = [guard] { guard->release(); }});
  if (!setup) {
    say(setup.error().chain_text());
    return 1;
  }
  say(std::filesystem::exists(socket) ? "socket présente" : "socket absente");
  say(copy ? "copie " + copy->path().string() : copy.error().chain_text());
  tray.choose("quit");
  say("toujours là");
  return 2;
}

int second(int argc, char** argv) {
  auto acquired = SingleInstance::acquire(Launch::current(argc, argv), [](Launch) {});
  if (!acquired) {
    say(acquired.error().chain_text());
    return 1;
  }
  if (acquired->role != SingleInstance::Role::kHandedOver) {
    say("pas transmis");
    return 1;
  }
  say("transmis");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "quit") return quit(argc, argv);
  if (mode == "second") return second(argc, argv);
  if (mode == "minimized") {
    say(velto::app::started_minimized() ? "oui" : "non");
    return 0;
  }
  say("mode inconnu");
  return 1;
}
