/*
 * Builds the program's window around its commands and takes it all down again in a fixed order.
 * ShellBuilder gathers options, services and hooks, and build() moves the services into a new
 * Shell, so a builder serves for one build. A page's call goes from the window's handler to the
 * router, and from there to the dispatcher or a page handler. If a step fails once the Shell
 * exists, it is destroyed half-built, so ~Shell has to work with null members.
 */
#include "app/shell/shell.h"

#include <utility>

#include "app/shell/page_assets.h"
#include "app/shell/page_handlers.h"
#include "app/shell/program_commands.h"
#include "platform/desktop/opener.h"
#include "platform/webview/main_thread.h"

namespace velto::shell {

Shell::~Shell() {
  // Asked for first, so that waits holding a token can start to end before stop_tasks is reached.
  facilities_.stopping.request_stop();
  // The tray's icon belongs to the main thread, where this runs.
  std::unique_ptr<tray::TrayIcon> icon = app_->tray().take_icon();
  icon.reset();
  // The window next: answers still on their way then find no page and are dropped.
  window_.reset();
  // The router was built over the dispatcher, so it goes before it, and both go after the window,
  // whose call handler uses router_.
  router_.reset();
  dispatcher_.reset();
  // Work may still refer to facilities_, a member that lives until this body ends.
  app_->stop_tasks();
  single_instance_.reset();
}

void Shell::run() { webview::run_main_loop(); }

ShellBuilder::ShellBuilder(std::shared_ptr<WindowAppHandle> app)
    : app_(std::move(app)),
      commands_(program_commands),
      on_close_request_([](Shell& shell) { hide_on_close(*shell.app()); }) {}

ShellBuilder& ShellBuilder::options(ShellOptions options) {
  options_ = std::move(options);
  return *this;
}

ShellBuilder& ShellBuilder::single_instance(std::unique_ptr<desktop::SingleInstance> guard) {
  single_instance_ = std::move(guard);
  return *this;
}

ShellBuilder& ShellBuilder::commands(CommandTable table) {
  commands_ = std::move(table);
  return *this;
}

ShellBuilder& ShellBuilder::on_close_request(std::function<void(Shell&)> handler) {
  on_close_request_ = std::move(handler);
  return *this;
}

ShellBuilder& ShellBuilder::update_services(app::UpdateServices services) {
  update_ = std::move(services);
  return *this;
}

ShellBuilder& ShellBuilder::session_services(std::shared_ptr<const app::SessionServices> services) {
  session_ = std::move(services);
  return *this;
}

// Hooks add up and run in the order they were given, where a setter such as commands() keeps its
// last value.
ShellBuilder& ShellBuilder::setup(SetupHook hook) {
  setup_.push_back(std::move(hook));
  return *this;
}

ShellBuilder& ShellBuilder::before_window(SetupHook hook) {
  before_window_.push_back(std::move(hook));
  return *this;
}

Result<std::unique_ptr<Shell>> ShellBuilder::build(config::AppContext context) {
  VELTO_TRY(webview::start_main_thread(context.identifier));
  if (context.windows.empty()) return fail("aucune fenêtre dans les réglages du programme");

  std::unique_ptr<Shell> shell(new Shell(std::move(context), app_));
  shell->single_instance_ = std::move(single_instance_);
  shell->facilities_.update = std::move(update_);
  shell->facilities_.session = std::move(session_);
  // The table is built after `update` and `session` are in place, since it leaves out commands
  // whose services are missing. It is given the member itself, as commands keep references into
  // it.
  shell->dispatcher_ = std::make_unique<CommandDispatcher>(commands_(app_, shell->facilities_));
  // These hooks find a dispatcher but no router and no window yet; the setup hooks at the end find
  // all three.
  for (SetupHook& hook : before_window_) VELTO_TRY(hook(*shell));

  const config::WindowSettings& settings = shell->context_.windows.front();
  webview::WindowOptions window_options{.label = settings.label,
                                        .title = settings.title,
                                        .width = settings.width,
                                        .height = settings.height,
                                        .min_width = settings.min_width,
                                        .min_height = settings.min_height,
                                        .visible = settings.visible,
                                        .page = settings.url,
                                        .data_folder = options_.webview_data_folder,
                                        .languages = {},
                                        .automation = options_.automation};
  // The window needs a router to send calls to, and the page handlers need the window, so the
  // router starts without handlers and gets them below.
  shell->router_ =
      std::make_unique<CallRouter>(shell->context_.grant, *shell->dispatcher_, ShellHandlers{});
  // The raw pointer stays good when the unique_ptr is moved to the caller, as the Shell itself
  // doesn't move on the heap.
  Shell* raw = shell.get();
  webview::WindowHandlers handlers{
      .on_call = [raw](webview::Call call) { raw->router_->route(std::move(call)); },
      .on_close_request = [raw, close = on_close_request_] { close(*raw); },
      .on_automation_close = nullptr};
  Result<std::unique_ptr<webview::Window>> window = webview::Window::create(
      std::move(window_options), page_asset_service(shell->context_), std::move(handlers));
  if (!window) return fail(window.error());
  shell->window_ = std::move(*window);
  webview::Window* window_of_shell = shell->window_.get();
  ShellHandlers page = page_handlers(
      {.events = window_of_shell->events(),
       .pick_folder =
           [window_of_shell](const std::filesystem::path& start,
                             std::move_only_function<void(std::optional<std::string>)> done) {
             window_of_shell->pick_folder(start, std::move(done));
           },
       .autostart = shell->facilities_.autostart,
       .grant = shell->context_.grant,
       .launch_url = desktop::open_url});
  for (auto& [key, handler] : page) shell->router_->set_handler(key, std::move(handler));
  app_->attach_window(shell->window_->handle());

  for (SetupHook& hook : setup_) VELTO_TRY(hook(*shell));
  return shell;
}

}  // namespace velto::shell
