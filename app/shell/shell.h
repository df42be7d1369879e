// The shell: the program's one window with its page, the routing of every call from the page,
// the command dispatcher, the facilities and the application handle, built together from the
// compiled-in settings and run on the main loop.
//
//   ShellBuilder builder(app);          // the managed state: the application handle
//   builder.single_instance(std::move(guard)).setup(hook);
//   Result<std::unique_ptr<Shell>> shell = builder.build(std::move(context));
//   (*shell)->run();                    // until quit_main_loop
//
// Main thread: build, run, and the destructor. Setup hooks run inside build, on the main
// thread, after the window exists and before the loop runs; hooks given to before_window run
// before the window is made (what the desktop should see at once, such as the tray icon). A
// failing hook fails the build.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/config/app_context.h"
#include "app/shell/call_router.h"
#include "app/shell/command_dispatcher.h"
#include "app/shell/shell_facilities.h"
#include "app/shell/window_app_handle.h"
#include "drive-core/base/error.h"
#include "platform/desktop/single_instance.h"
#include "platform/webview/window.h"

namespace velto::shell {

struct ShellOptions {
  // Let WebKitWebDriver drive the window (builds with VELTO_AUTOMATION only).
  bool automation = false;
  // Where WebKit keeps its data and cache; WebKit's own folders when none.
  std::optional<std::filesystem::path> webview_data_folder{};
};

class Shell;

using SetupHook = std::function<Result<void>(Shell& shell)>;
using CommandTable = std::function<std::vector<CommandSpec>(std::shared_ptr<app::AppHandle>,
                                                            const ShellFacilities&)>;

class Shell {
 public:
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;
  // Stops the commands' waits, takes the tray icon out, closes the window, waits for running
  // commands, then for the handle's tasks.
  ~Shell();

  // Runs the main loop until quit_main_loop (main_thread.h).
  void run();

  [[nodiscard]] const config::AppContext& context() const { return context_; }
  [[nodiscard]] const std::shared_ptr<WindowAppHandle>& app() const { return app_; }
  [[nodiscard]] webview::Window& window() { return *window_; }
  [[nodiscard]] ShellFacilities& facilities() { return facilities_; }
  // Where calls from the page go; setup hooks add the handlers of shell keys to it.
  [[nodiscard]] CallRouter& router() { return *router_; }
  // The single-instance guard of a first instance (none with a profile): a restart releases it
  // before it starts the new program.
  [[nodiscard]] std::unique_ptr<desktop::SingleInstance>& single_instance() {
    return single_instance_;
  }

 private:
  friend class ShellBuilder;
  Shell(config::AppContext context, std::shared_ptr<WindowAppHandle> app)
      : context_(std::move(context)), app_(std::move(app)) {}

  config::AppContext context_;
  std::shared_ptr<WindowAppHandle> app_;
  ShellFacilities facilities_;
  std::unique_ptr<desktop::SingleInstance> single_instance_;
  std::unique_ptr<CommandDispatcher> dispatcher_;
  std::unique_ptr<CallRouter> router_;
  std::unique_ptr<webview::Window> window_;
};

class ShellBuilder {
 public:
  explicit ShellBuilder(std::shared_ptr<WindowAppHandle> app);

  ShellBuilder& options(ShellOptions options);
  // The guard of a first instance, kept for as long as the shell.
  ShellBuilder& single_instance(std::unique_ptr<desktop::SingleInstance> guard);
  // The program's command table; program_commands unless given.
  ShellBuilder& commands(CommandTable table);
  // What a close request of the window does; hide_on_close unless given.
  ShellBuilder& on_close_request(std::function<void(Shell&)> handler);
  // The update sequence's services (facilities().update), so that check_update_now is one of
  // the commands.
  ShellBuilder& update_services(app::UpdateServices services);
  // The session's services (facilities().session), so that the session's commands are among
  // the commands.
  ShellBuilder& session_services(std::shared_ptr<const app::SessionServices> services);
  // One more setup hook, run after those given before.
  ShellBuilder& setup(SetupHook hook);
  // One more hook run before the window is made (in the order given, before every setup
  // hook): the shell's facilities, guard and handle are there, its window is not.
  ShellBuilder& before_window(SetupHook hook);

  // Opens the display (the program named by the context's identifier), runs the hooks given to
  // before_window, creates the hidden window on the context's page, wires it to the router (with
  // the page's shell handlers, page_handlers.h), the dispatcher and the handle, then runs the setup
  // hooks. Main thread, once.
  [[nodiscard]] Result<std::unique_ptr<Shell>> build(config::AppContext context);

 private:
  std::shared_ptr<WindowAppHandle> app_;
  ShellOptions options_;
  std::unique_ptr<desktop::SingleInstance> single_instance_;
  CommandTable commands_;
  std::function<void(Shell&)> on_close_request_;
  std::optional<app::UpdateServices> update_;
  std::shared_ptr<const app::SessionServices> session_;
  std::vector<SetupHook> before_window_;
  std::vector<SetupHook> setup_;
};

}  // namespace velto::shell
