// The program's one window: a GTK window holding a WebKit web view that shows the program's own
// page, served from memory on the scheme "velto" (asset_service.h), and the bridge between that
// page and the program.
//
// The bridge: on the program's own origin only, a script run before the page's own defines the
// frozen object `window.veltoBridge`:
//   invoke(key, args)  -> Promise: the call's JSON answer, or a rejection with its plain text
//   register(fn) -> id, unregister(id), deliver(id, payload)   the page's event handlers
// Each invoke reaches the program as a Call (call.h), taken with the view's address at receipt.
// Events go the other way: emit delivers a payload once to each handler that follows the event
// in the window's EventRegistry.
//
// The view stays on the program's origin: navigations elsewhere (a link, a script, a dropped
// file) and new windows are refused.
//
// The page's alert and confirm dialogs are the window's own: titled with the window's title,
// showing the page's text, with "OK" and "Annuler" (or "Cancel" when the page speaks English,
// speaks_french of the page's languages). When the page's web process ends (killed, out of
// memory), the page is loaded again and the reason is written to standard error.
//
// Threads: a Window is made, used and destroyed on the main thread (main_thread.h), after
// start_main_thread. WindowHandle is the way from other threads.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "drive-core/base/error.h"
#include "platform/webview/asset_service.h"
#include "platform/webview/call.h"
#include "platform/webview/event_registry.h"

namespace velto::webview {

struct WindowOptions {
  // The window's label, given to every Call as its window and web view label.
  std::string label = "main";
  std::string title{};
  int width = 760;
  int height = 640;
  int min_width = 560;
  int min_height = 480;
  // Centred on the screen when first shown; hidden until show() unless `visible`.
  bool visible = false;
  // The page's path on the program's origin.
  std::string page = "index.html";
  // Where WebKit keeps its data and cache (data in it, cache in its "cache" folder); WebKit's
  // own folders under the XDG data and cache folders when none. Not created here.
  std::optional<std::filesystem::path> data_folder{};
  // The page's navigator.languages (WebKit shows it only the first); none: preferred_languages().
  std::vector<std::string> languages{};
  // Lets a WebDriver session (WebKitWebDriver) drive the view: the view is then controlled by
  // automation, offered to the session when it starts, and the developer tools are on.
  bool automation = false;
};

struct WindowHandlers {
  // Each call from the page, on the main thread. Its Reply may be answered later, anywhere.
  std::function<void(Call)> on_call{};
  // The user asked to close the window (its close button, a shortcut). The window is never
  // destroyed by it: it stays as it is unless the handler hides it. Main thread.
  std::function<void()> on_close_request{};
  // A WebDriver session closed the view. Main thread. Unset: the main loop ends.
  std::function<void()> on_automation_close{};
};

namespace detail {
struct WindowCore;
}

// A way to the window from any thread. Each call is queued to the main thread (run_on_main)
// and returns at once; once the window is gone, calls do nothing. Copyable.
class WindowHandle {
 public:
  WindowHandle() = default;

  void show() const;
  void hide() const;
  // Brings a minimised window back.
  void unminimize() const;
  // Gives the window the keyboard focus (and raises it).
  void focus() const;
  // Delivers `payload` to each page handler that follows `event`, once per handler.
  void emit(std::string event, nlohmann::json payload) const;

 private:
  friend class Window;
  explicit WindowHandle(std::weak_ptr<detail::WindowCore> core) : core_(std::move(core)) {}
  std::weak_ptr<detail::WindowCore> core_;
};

class Window {
 public:
  // Creates the window (hidden unless options.visible) and starts loading the page.
  [[nodiscard]] static Result<std::unique_ptr<Window>> create(WindowOptions options,
                                                              AssetService assets,
                                                              WindowHandlers handlers);
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;
  ~Window();

  [[nodiscard]] WindowHandle handle() const;
  [[nodiscard]] const std::string& label() const;

  void show();
  void hide();
  void unminimize();
  void focus();
  [[nodiscard]] bool is_visible() const;
  // The view's current address.
  [[nodiscard]] std::string uri() const;
  // As WindowHandle::emit, at once.
  void emit(std::string_view event, const nlohmann::json& payload);
  // The page's event subscriptions; emptied whenever a new page is committed.
  EventRegistry& events();

  // The system's folder picker, modal to this window, folders only, opening at `start_folder`
  // when given. `done` gets the chosen folder's path, or none when the user cancels. Returns at
  // once; `done` runs later on the main thread.
  void pick_folder(const std::optional<std::filesystem::path>& start_folder,
                   std::move_only_function<void(std::optional<std::string>)> done);

  // Runs `body` in the page as the body of an async function and gives its result as JSON text
  // ("undefined" gives "null"), or the error it threw. For tools and tests. The script itself
  // may run whatever the page holds; what it evaluates or loads stays under the page's policy.
  void run_in_page(std::string body, std::move_only_function<void(Result<std::string>)> done);

  // How many times a page was committed (the first load counts one).
  [[nodiscard]] std::uint64_t pages_committed() const;
  // How many navigations away from the program's origin and new windows were refused.
  [[nodiscard]] std::uint64_t refused_navigations() const;

 private:
  explicit Window(std::shared_ptr<detail::WindowCore> core);
  std::shared_ptr<detail::WindowCore> core_;
};

}  // namespace velto::webview
