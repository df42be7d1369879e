#include "app/shell/app_main.h"

#include <fmt/format.h>

#include <cstdio>
#include <memory>
#include <string_view>
#include <utility>

#include "app/app_state.h"
#include "app/clock.h"
#include "app/config/app_context.h"
#include "app/config_file.h"
#include "app/folders.h"
#include "app/shell/shell.h"
#include "app/shell/window_app_handle.h"
#include "platform/desktop/single_instance.h"
#include "platform/webview/main_thread.h"

namespace velto::shell {
namespace {

#ifdef VELTO_AUTOMATION
constexpr bool kAutomationBuild = true;
#else
constexpr bool kAutomationBuild = false;
#endif

struct Arguments {
  bool minimized = false;
  bool automation = false;
};

Result<Arguments> read_arguments(int argc, char** argv) {
  Arguments arguments;
  for (int i = 1; i < argc; ++i) {
    std::string_view argument = argv[i];
    if (argument == "--minimized") {
      arguments.minimized = true;
    } else if (argument == "--automation" && kAutomationBuild) {
      arguments.automation = true;
    } else {
      return fail(fmt::format("argument inconnu : {}", argument));
    }
  }
  return arguments;
}

// Shows the window of the running instance, restored and focused, for a second launch.
void show_main_window(app::AppHandle& app) {
  app.show_window();
  app.unminimize_window();
  app.focus_window();
}

}  // namespace

int app_main(int argc, char** argv) {
  Result<Arguments> arguments = read_arguments(argc, argv);
  if (!arguments) {
    fmt::print(stderr, "{}\n", arguments.error().message());
    return 2;
  }

  ShellOptions options{.automation = arguments->automation,
                       .webview_data_folder = app::webview_data_folder()};
  app::Config config = app::load_config();
  auto clock = std::make_shared<app::SystemClock>();
  std::shared_ptr<app::AppState> state = app::new_app_state(std::move(config), clock);
  auto app = std::make_shared<WindowAppHandle>(std::move(state), clock);

  ShellBuilder builder(app);
  builder.options(std::move(options));
  if (!app::profile_name()) {
    std::weak_ptr<WindowAppHandle> weak = app;
    Result<desktop::SingleInstance::Acquired> guard = desktop::SingleInstance::acquire(
        desktop::Launch::current(argc, argv), [weak](desktop::Launch) {
          if (std::shared_ptr<WindowAppHandle> running = weak.lock()) show_main_window(*running);
        });
    if (!guard) {
      fmt::print(stderr, "{}\n", guard.error().message());
      return 1;
    }
    switch (guard->role) {
      case desktop::SingleInstance::Role::kHandedOver:
        return 0;
      case desktop::SingleInstance::Role::kUnguarded:
        fmt::print(stderr, "{}\n", guard->warning);
        break;
      case desktop::SingleInstance::Role::kFirst:
        builder.single_instance(std::move(guard->guard));
        break;
    }
  }
  // Until a tray can bring a hidden window back, closing the window ends the program.
  builder.on_close_request([](Shell& shell) {
    if (shell.app()->has_tray()) {
      hide_on_close(*shell.app());
    } else {
      webview::quit_main_loop();
    }
  });
  // Until the session opens on its own at start, the window shows unless started minimized.
  const bool minimized = arguments->minimized;
  builder.setup([minimized](Shell& shell) -> Result<void> {
    if (!minimized) shell.app()->show_window();
    return {};
  });

  Result<config::AppContext> context = config::app_context_on_large_stack();
  if (!context) {
    fmt::print(stderr, "{}\n", context.error().message());
    return 1;
  }

  Result<std::unique_ptr<Shell>> shell = builder.build(std::move(*context));
  if (!shell) {
    fmt::print(stderr, "démarrage de l'application: {}\n", shell.error().chain_text());
    return 1;
  }
  (*shell)->run();
  return 0;
}

}  // namespace velto::shell
