#include "app/shell/app_main.h"

#include <fmt/format.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/account_refresh.h"
#include "app/app_state.h"
#include "app/clock.h"
#include "app/config/app_context.h"
#include "app/config_file.h"
#include "app/connect.h"
#include "app/folders.h"
#include "app/free_memory.h"
#include "app/session_commands.h"
#include "app/session_services.h"
#include "app/shell/quick_commands.h"
#include "app/shell/shell.h"
#include "app/shell/window_app_handle.h"
#include "app/tray_menu.h"
#include "app/update_task.h"
#include "drive-core/api/plain_loopback.h"
#include "drive-fs/engine_interface.h"
#include "platform/desktop/single_instance.h"
#include "platform/tray/status_notifier_tray.h"
#include "platform/updater/program_restart.h"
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
  // A build driven by tests may be pointed at a development service instead of the build's
  // addresses: --master-url URL and --web-url URL.
  std::optional<std::string> master_url;
  std::optional<std::string> web_url;
  std::vector<std::string> after_program;  // as given, for a restart
};

Result<Arguments> read_arguments(int argc, char** argv) {
  Arguments arguments;
  for (int i = 1; i < argc; ++i) {
    std::string_view argument = argv[i];
    arguments.after_program.emplace_back(argument);
    if (argument == "--minimized") {
      arguments.minimized = true;
    } else if (argument == "--automation" && kAutomationBuild) {
      arguments.automation = true;
    } else if ((argument == "--master-url" || argument == "--web-url") && kAutomationBuild) {
      if (i + 1 == argc) return fail(fmt::format("adresse manquante après {}", argument));
      std::optional<std::string>& url =
          argument == "--master-url" ? arguments.master_url : arguments.web_url;
      url = argv[++i];
      arguments.after_program.emplace_back(*url);
    } else {
      return fail(fmt::format("argument inconnu : {}", argument));
    }
  }
  return arguments;
}

// The program's session services, with the addresses the arguments give in their place.
std::shared_ptr<const app::SessionServices> session_services(const Arguments& arguments) {
  app::SessionServices services = *app::program_session_services();
  if (arguments.master_url) services.master_url = *arguments.master_url;
  if (arguments.web_url) services.web_url = *arguments.web_url;
  // The program is its own guard (main runs the guard when started as one): one file to
  // install and update, and /proc/self/exe is the running program's file also after an update
  // replaced it on disk.
  services.guard_program = "/proc/self/exe";
  return std::make_shared<const app::SessionServices>(std::move(services));
}

// Where the running handle is once made: the guard is taken before it, so that a second launch
// reads nothing of its own (neither its arguments nor the settings) before it hands over.
// The guard's callback runs on its listener's thread, possibly before the handle is set.
class RunningHandle {
 public:
  RunningHandle() = default;
  explicit RunningHandle(std::weak_ptr<WindowAppHandle> handle) : handle_(std::move(handle)) {}
  void set(std::weak_ptr<WindowAppHandle> handle) {
    std::lock_guard lock(mutex_);
    handle_ = std::move(handle);
  }
  std::shared_ptr<WindowAppHandle> lock() const {
    std::lock_guard lock(mutex_);
    return handle_.lock();
  }

 private:
  mutable std::mutex mutex_;
  std::weak_ptr<WindowAppHandle> handle_;  // guarded by mutex_
};

// The guard of a first instance, whose callback shows the running window for a second launch.
using Guard = Result<desktop::SingleInstance::Acquired>;
Guard acquire_guard(const desktop::Launch& launch, std::shared_ptr<const RunningHandle> place) {
  return desktop::SingleInstance::acquire(launch, [place](desktop::Launch second) {
    if (std::shared_ptr<WindowAppHandle> running = place->lock()) {
      app::on_second_instance(*running, app::refresh_account_task(), second);
    }
  });
}

// Where the shell is once built: the restart's steps reach its guard through it.
struct ShellPlace {
  Shell* shell = nullptr;
};

// Before the new version starts, the running session ends (its engine joined, the sync root
// released) and the guard is freed; when the new version could not start, this program takes
// the guard again and connects anew.
updater::RestartSteps restart_steps(std::shared_ptr<ShellPlace> place, desktop::Launch launch,
                                    std::weak_ptr<WindowAppHandle> weak,
                                    std::shared_ptr<const app::SessionServices> session) {
  return {.release =
              [place, weak] {
                if (std::shared_ptr<WindowAppHandle> running = weak.lock()) {
                  std::optional<sync::ActiveSession> ended;
                  if (auto slot = app::lock_session(*running->state()))
                    ended = std::exchange(**slot, {});
                  if (ended) sync::stop_engine(std::move(*ended));
                }
                if (place->shell != nullptr && place->shell->single_instance()) {
                  place->shell->single_instance()->release();
                }
              },
          .recover =
              [place, launch, weak, session](const Error&) {
                std::shared_ptr<WindowAppHandle> running = weak.lock();
                if (place->shell != nullptr && place->shell->single_instance()) {
                  Guard guard = acquire_guard(launch, std::make_shared<const RunningHandle>(weak));
                  if (guard && guard->role == desktop::SingleInstance::Role::kFirst) {
                    place->shell->single_instance() = std::move(guard->guard);
                  }
                }
                if (running && session) {
                  running->spawn("connexion", [weak, session](std::stop_token stop) {
                    if (std::shared_ptr<WindowAppHandle> again = weak.lock()) {
                      app::connect_task(*again, *session, true, std::move(stop));
                    }
                  });
                }
              }};
}

std::string web_host(std::string_view web_url) {
  std::optional<config::ParsedUrl> url = config::parse_url(web_url);
  return url ? url->host : std::string();
}

}  // namespace

int app_main(int argc, char** argv) {
  // Before any thread: the allocator keeps what transfers free in per-thread arenas otherwise.
  app::limit_allocator_arenas();
  if (std::optional<std::string> refused = app::refused_profile()) {
    fmt::print(stderr,
               "profil inutilisable : « {} » (DRIVEVELTO_PROFILE n'admet que les lettres A à Z, "
               "a à z, les chiffres et « - »)\n",
               *refused);
    return 2;
  }
  const desktop::Launch launch = desktop::Launch::current(argc, argv);
  const bool guarded = !app::profile_name().has_value();

  // A second launch hands over to the running program before anything else: whatever its
  // arguments (a launcher's "%U", a path, "--Minimized"), the running window comes up.
  auto running = std::make_shared<RunningHandle>();
  std::unique_ptr<desktop::SingleInstance> single_instance;
  if (guarded) {
    Guard guard = acquire_guard(launch, running);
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
        single_instance = std::move(guard->guard);
        break;
    }
  }

  Result<Arguments> arguments = read_arguments(argc, argv);
  if (!arguments) {
    fmt::print(stderr, "{}\n", arguments.error().message());
    return 2;
  }
  // A build driven by tests talks to a development service in plain http on loopback; no other
  // build accepts plain http at all.
  api::allow_plain_loopback(kAutomationBuild);

  ShellOptions options{.automation = arguments->automation,
                       .webview_data_folder = app::webview_data_folder()};
  app::Config config = app::load_config();
  auto clock = std::make_shared<app::SystemClock>();
  std::shared_ptr<app::AppState> state = app::new_app_state(std::move(config), clock);
  auto app = std::make_shared<WindowAppHandle>(std::move(state), clock);
  running->set(app);

  ShellBuilder builder(app);
  builder.options(std::move(options));
  if (single_instance) builder.single_instance(std::move(single_instance));
  auto place = std::make_shared<ShellPlace>();
  std::shared_ptr<const app::SessionServices> session = session_services(*arguments);
  builder.update_services(app::program_update_services(arguments->after_program,
                                                       restart_steps(place, launch, app, session)));
  builder.session_services(session);
  // A tray icon brings a hidden window back; without one a close request ends the program.
  builder.on_close_request([](Shell& shell) {
    if (shell.app()->tray().has_icon()) {
      hide_on_close(*shell.app());
    } else {
      webview::quit_main_loop();
    }
  });
  // The tray icon is made before the window, whose web view takes a while to start: a program
  // started minimized is in the notification area at once. Its tasks start once the window
  // exists, since connecting may show it.
  auto tray_services = std::make_shared<std::shared_ptr<const app::TrayServices>>();
  builder.before_window([place, session, tray_services](Shell& shell) -> Result<void> {
    place->shell = &shell;
    app::TrayServices services;
    services.web_host = web_host(session->web_url);
    services.web = app::tray_web_task(session);
    services.sync = app::tray_sync_task();
    services.refresh_account = app::refresh_account_task();
    services.open_path = open_path_with_opener;
    services.release_single_instance = [&shell] {
      if (shell.single_instance()) shell.single_instance()->release();
    };
    services.connect = [session](app::AppHandle& handle, bool started_minimized,
                                 std::stop_token stop) {
      app::connect_task(handle, *session, started_minimized, std::move(stop));
    };
    services.update = shell.facilities().update;
    tray::StatusNotifierTray tray;
    *tray_services = VELTO_TRY(app::create_tray_icon(*shell.app(), tray, std::move(services)));
    return {};
  });
  builder.setup([tray_services](Shell& shell) -> Result<void> {
    // start_tray_tasks reads --minimized from the program's own arguments.
    app::start_tray_tasks(*shell.app(), std::move(*tray_services));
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
