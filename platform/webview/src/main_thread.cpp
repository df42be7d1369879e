/*
 * Starts GTK, runs its main loop and queues jobs onto it from other threads. Quitting is itself
 * such a job, so it too happens on the main thread.
 */
#include "platform/webview/main_thread.h"

#include <fmt/format.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <string>
#include <utility>

namespace velto::webview {

Result<void> start_main_thread(std::string_view program_id) {
  std::string id(program_id);
  g_set_prgname(id.c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    std::string name = wayland != nullptr ? wayland : display != nullptr ? display : "aucun";
    return fail(fmt::format("affichage inaccessible ({})", name));
  }
  return {};
}

void run_main_loop() { gtk_main(); }

void quit_main_loop() {
  run_on_main([] {
    // gtk_main_quit needs a running loop, so the level is tested when the job runs, not when it is
    // queued.
    if (gtk_main_level() > 0) gtk_main_quit();
  });
}

void run_on_main(std::move_only_function<void()> job) {
  auto* owned = new std::move_only_function<void()>(std::move(job));
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer data) -> gboolean {
        (*static_cast<std::move_only_function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      owned, [](gpointer data) { delete static_cast<std::move_only_function<void()>*>(data); });
}

}  // namespace velto::webview
