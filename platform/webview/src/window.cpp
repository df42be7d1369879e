// The window, its web view, the scheme that serves the page and the bridge.
//
// Everything of WindowCore is touched on the main thread only. Work from other threads (replies,
// WindowHandle calls) is queued with run_on_main and finds the core again through a weak
// reference, so a job that runs after the window was destroyed does nothing.
#include "platform/webview/window.h"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <sys/random.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "bridge_script.h"
#include "color_scheme.h"
#include "drive-core/base/fatal.h"
#include "drive-core/base/wipe.h"
#include "platform/webview/bridge_message.h"
#include "platform/webview/languages.h"
#include "platform/webview/main_thread.h"
#include "platform/webview/own_page.h"
#include "script_dialogs.h"

namespace velto::webview {
namespace detail {

// The state behind one Window, shared by its callbacks. Signal handlers hold its plain address, so
// it must not move once build has run; replies and handle calls hold weak references instead.
struct WindowCore : std::enable_shared_from_this<WindowCore> {
  WindowCore(WindowOptions window_options, AssetService asset_service,
             WindowHandlers window_handlers)
      : options(std::move(window_options)),
        assets(std::move(asset_service)),
        handlers(std::move(window_handlers)) {}
  ~WindowCore();

  WindowOptions options;
  AssetService assets;
  WindowHandlers handlers;
  // Subscriptions of the current page only: on_load_changed empties them at each commit.
  EventRegistry events;
  // Counts committed pages; a call belongs to the page that was current when it arrived.
  std::uint64_t page = 0;
  // Counts navigations outside the own pages and all requests for a new window.
  std::uint64_t refused_navigations = 0;
  // What the bridge script adds to each message (bridge_script.h).
  std::string bridge_proof;

  WebKitWebContext* context = nullptr;          // owned
  WebKitUserContentManager* content = nullptr;  // owned
  GtkWidget* window = nullptr;                  // owned (the toplevel holds the view)
  WebKitWebView* view = nullptr;                // belongs to `window`
};

// Handlers go first, because they hold this object's address and destroying the window may still
// emit signals. The content manager and the context are released after the window and the view
// that uses them.
WindowCore::~WindowCore() {
  if (view != nullptr) g_signal_handlers_disconnect_by_data(view, this);
  if (content != nullptr) g_signal_handlers_disconnect_by_data(content, this);
  if (context != nullptr) g_signal_handlers_disconnect_by_data(context, this);
  if (window != nullptr) {
    g_signal_handlers_disconnect_by_data(window, this);
    // Destroying takes the window and its view off the screen; the unref then gives back the
    // core's own reference, taken in build.
    gtk_widget_destroy(window);
    g_object_unref(window);
  }
  if (content != nullptr) g_object_unref(content);
  if (context != nullptr) g_object_unref(context);
}

}  // namespace detail

namespace {

using detail::WindowCore;

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};

// Builds the answer text that the bridge script parses. A value is already JSON and is pasted in
// as it stands, so [1,2] gives {"value":[1,2]}. An error is plain text and goes through the JSON
// library, which escapes its quotes and replaces invalid UTF-8 instead of throwing.
std::string settled_value(const Answer& answer) {
  if (answer.kind == Answer::Kind::Value) return fmt::format(R"({{"value":{}}})", answer.text);
  nlohmann::json error = {{"error", answer.text}};
  return error.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Settles a page's promise on the main thread, unless its page has gone since.
void settle(const std::weak_ptr<WindowCore>& weak, std::uint64_t page,
            WebKitScriptMessageReply* reply, JSCContext* js, Answer answer) {
  std::shared_ptr<WindowCore> core = weak.lock();
  // A call that arrived on page 3 and is answered when page 4 is current gets no answer: the
  // promise it belonged to went with page 3.
  if (core && core->page == page) {
    std::string text = settled_value(answer);
    JSCValue* value = jsc_value_new_string(js, text.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  }
  // Given back on both paths, answered or not, to match the references taken in main_thread_sink.
  webkit_script_message_reply_unref(reply);
  g_object_unref(js);
}

// Makes the sink that brings an answer from whichever thread resolves the Reply back to the page.
// The page number is copied now, when the call arrives, so that settle can tell later whether the
// page has changed.
AnswerSink main_thread_sink(WindowCore& core, WebKitScriptMessageReply* reply, JSCContext* js) {
  // WebKit's own references may end when the signal handler returns, while the answer may come
  // much later.
  webkit_script_message_reply_ref(reply);
  g_object_ref(js);
  // Holds one reference to each until it runs; a sink never called is never dropped silently:
  // Reply calls it from its destructor.
  return [weak = core.weak_from_this(), page = core.page, reply, js](Answer answer) mutable {
    // The captures are moved into the job, so the sink works for one call only; Reply::send keeps
    // to that by emptying itself first.
    run_on_main([weak = std::move(weak), page, reply, js, answer = std::move(answer)]() mutable {
      settle(weak, page, reply, js, std::move(answer));
    });
  };
}

// A message answers only when it comes from the bridge script of the top frame: the handler is
// reachable from every frame of the page, and the view's address says nothing of the sender.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* message,
                           WebKitScriptMessageReply* reply, gpointer data) {
  auto& core = *static_cast<WindowCore*>(data);
  JSCContext* js = jsc_value_get_context(message);
  // Made before the checks, so that every return below leaves the page's promise with an answer.
  Reply answer(main_thread_sink(core, reply, js));
  const char* uri = webkit_web_view_get_uri(core.view);
  if (!jsc_value_is_string(message)) {
    std::move(answer).reject("message du pont invalide");
    return TRUE;
  }
  // The message may carry the password of a sign-in: each copy is wiped before it is freed.
  char* raw = jsc_value_to_string(message);
  // Gives none for a message it does not accept; the page then gets the same error text as for a
  // message that is not a string.
  std::optional<BridgeMessage> read = read_bridge_message(raw, core.bridge_proof);
  wipe_c_text(raw);
  g_free(raw);
  if (!read) {
    std::move(answer).reject("message du pont invalide");
    return TRUE;
  }
  Call call{.key = std::move(read->key),
            .args = std::move(read->args),
            .window_label = core.options.label,
            .webview_label = core.options.label,
            .page_uri = uri != nullptr ? uri : "",
            .reply = std::move(answer)};
  // Without a handler the call is dropped at the end of this function, and the destructor of its
  // Reply rejects the promise.
  if (core.handlers.on_call) core.handlers.on_call(std::move(call));
  // TRUE tells WebKit that the message is handled here; the reply may follow later through the
  // reference kept by the sink.
  return TRUE;
}

// Answers each request for the program's own scheme from the asset service. An address outside the
// own pages and a path the service does not know end in the same "not found" error.
void serve_request(WebKitURISchemeRequest* request, gpointer data) {
  auto& core = *static_cast<WindowCore*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::optional<ServedAsset> served;
  if (uri != nullptr && is_own_page(uri)) {
    served = core.assets.lookup(webkit_uri_scheme_request_get_path(request));
  }
  if (!served) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "introuvable");
    // WebKit keeps its own copy of the error, so this one is freed here.
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The bytes are moved to the heap and handed to GLib without a copy. The string must outlive
  // this function, since WebKit reads the stream afterwards; the free function deletes it when the
  // last reference to the bytes goes.
  auto* bytes = new std::string(std::move(served->bytes));
  GBytes* body = g_bytes_new_with_free_func(
      bytes->data(), bytes->size(), [](gpointer b) { delete static_cast<std::string*>(b); }, bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, served->content_type.c_str());
  // Only an asset that comes with a policy gets the header.
  if (served->content_security_policy) {
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy",
                                served->content_security_policy->c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  }
  webkit_uri_scheme_request_finish_with_response(request, response);
  // The request, the response and the stream hold the references they need, so the local ones are
  // given back at once.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(body);
}

// Keeps the view on the program's own pages. A navigation to any other address, or to none, is
// refused and counted; a new window is refused whatever its address. TRUE means the decision is
// made here.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  auto& core = *static_cast<WindowCore*>(data);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* target = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (target != nullptr && is_own_page(target)) {
        webkit_policy_decision_use(decision);
      } else {
        ++core.refused_navigations;
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      ++core.refused_navigations;
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      // Other decisions, such as those about a response, are left to WebKit's default.
      return FALSE;
  }
}

// Commit is the moment the new page takes the place of the old one. Raising the number makes
// answers still under way for the old page stale. The subscriptions are emptied because the bridge
// script of the new page numbers its handlers from 1 again: an old subscription to handler 1 would
// otherwise call an unrelated function.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto& core = *static_cast<WindowCore*>(data);
  ++core.page;
  core.events.clear();
}

const char* termination_text(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "le processus de la page s'est arrêté";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "le processus de la page a dépassé sa mémoire";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return "le processus de la page a été arrêté";
  }
  // Reached for a reason that is not among those above, such as one added by a newer WebKit.
  return "le processus de la page a pris fin";
}

// Without its web process the view keeps its last frame and ignores clicks: the page is loaded
// again (in a new process), and the program's log says why.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
  auto& core = *static_cast<WindowCore*>(data);
  fmt::print(stderr, "fenêtre {} : {}, la page est rechargée\n", core.options.label,
             termination_text(reason));
  // Loads the page the window was made with, not the address shown last. The commit of this load
  // also drops the calls and subscriptions of the ended page.
  std::string page = own_page_uri(core.options.page);
  webkit_web_view_load_uri(view, page.c_str());
}

// A close by the user is only a request: the program's handler decides whether to hide, quit or do
// nothing. Returning FALSE would let GTK destroy a window that the core still uses.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto& core = *static_cast<WindowCore*>(data);
  if (core.handlers.on_close_request) core.handlers.on_close_request();
  return TRUE;  // never destroyed by a close
}

// Runs when the view itself is asked to close, by a script or an automation session, not when the
// user closes the window. Without a handler for it the main loop ends.
void on_view_close(WebKitWebView*, gpointer data) {
  auto& core = *static_cast<WindowCore*>(data);
  if (core.handlers.on_automation_close) {
    core.handlers.on_automation_close();
  } else {
    quit_main_loop();
  }
}

// Gives the automation session the window's existing view instead of a new one. WebKit accepts
// only a view made as controlled by automation, which build sets under the same option.
GtkWidget* on_create_web_view(WebKitAutomationSession*, gpointer data) {
  return GTK_WIDGET(static_cast<WindowCore*>(data)->view);
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  // The name is the one start_main_thread gave to GLib.
  webkit_application_info_set_name(info, g_get_prgname());
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), data);
}

// Without a data folder the context uses WebKit's default storage. With one, the data goes into
// that folder and the cache into its "cache" subfolder.
WebKitWebContext* make_context(const WindowOptions& options) {
  if (!options.data_folder) return webkit_web_context_new();
  std::string data = options.data_folder->string();
  std::string cache = (*options.data_folder / "cache").string();
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  // The context holds its own reference to the manager.
  g_object_unref(manager);
  return context;
}

// Gives the languages set.
std::vector<std::string> set_languages(WebKitWebContext* context,
                                       std::vector<std::string> languages) {
  // An empty list means that the system's languages are used. The caller gets back the list really
  // set, so that it can choose the dialogs' language from it.
  if (languages.empty()) languages = preferred_languages();
  std::vector<const gchar*> list;
  // These pointers borrow from languages, which must stay unchanged until the call below; WebKit
  // expects a null at the end of the list.
  for (const std::string& language : languages) list.push_back(language.c_str());
  list.push_back(nullptr);
  webkit_web_context_set_preferred_languages(context, list.data());
  return languages;
}

// 32 hexadecimal digits from the system's random source.
std::string new_bridge_proof() {
  unsigned char bytes[16];
  // A draw of fewer than 16 bytes fails the check, just as an error does.
  const bool drawn = ::getrandom(bytes, sizeof bytes, 0) == static_cast<ssize_t>(sizeof bytes);
  check_invariant(drawn, "tirage aléatoire impossible");
  std::string proof;
  // Two digits for each byte, with a leading zero where needed: 10 gives "0a", so the length does
  // not vary.
  for (unsigned char byte : bytes) proof += fmt::format("{:02x}", byte);
  return proof;
}

// Gives the content manager the bridge script and the handler that receives its messages. It runs
// before the view is made, so the first page already finds the bridge.
void add_bridge(WindowCore& core) {
  // The script is injected only into pages whose address matches this pattern.
  const gchar* own_pages[] = {"velto://localhost/*", nullptr};
  core.bridge_proof = new_bridge_proof();
  std::string source(detail::kBridgeScript);
  // The marker stands between single quotes in the script. Hexadecimal digits need no escaping
  // there, so a plain replacement keeps the script valid.
  source.replace(source.find(detail::kProofMarker), detail::kProofMarker.size(), core.bridge_proof);
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, own_pages, nullptr);
  webkit_user_content_manager_add_script(core.content, script);
  webkit_user_script_unref(script);
  std::string signal =
      fmt::format("script-message-with-reply-received::{}", detail::kMessageHandlerName);
  // Connected before the handler is registered, so that no message can arrive without a receiver.
  // The signal's detail limits it to this handler's name.
  g_signal_connect(core.content, signal.c_str(), G_CALLBACK(on_script_message), &core);
  webkit_user_content_manager_register_script_message_handler_with_reply(
      core.content, detail::kMessageHandlerName, nullptr);
}

// Sets up the window in the order its parts need: the context and the content manager, then the
// view that is made from both, then the toplevel that holds it. The page is loaded last, when the
// scheme, the bridge and the handlers are in place.
void build(WindowCore& core) {
  const WindowOptions& options = core.options;
  core.context = make_context(options);
  const std::vector<std::string> languages = set_languages(core.context, options.languages);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(core.context);
  std::string scheme(kOwnScheme);
  // As a secure scheme, the pages are not treated as insecure content; with CORS enabled, requests
  // to the scheme may follow the CORS rules.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  webkit_web_context_register_uri_scheme(core.context, scheme.c_str(), serve_request, &core,
                                         nullptr);
  if (options.automation) {
    webkit_web_context_set_automation_allowed(core.context, TRUE);
    g_signal_connect(core.context, "automation-started", G_CALLBACK(on_automation_started), &core);
  }

  core.content = webkit_user_content_manager_new();
  add_bridge(core);

  // The context and the automation flag can be given only at construction, hence the property
  // list. The new view has a floating reference, which the window takes when the view is added to
  // it.
  core.view = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", core.context, "user-content-manager", core.content,
      "is-controlled-by-automation", options.automation ? TRUE : FALSE, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(core.view);
  // The web inspector is available under automation only.
  webkit_settings_set_enable_developer_extras(settings, options.automation ? TRUE : FALSE);
  g_signal_connect(core.view, "decide-policy", G_CALLBACK(on_decide_policy), &core);
  g_signal_connect(core.view, "load-changed", G_CALLBACK(on_load_changed), &core);
  g_signal_connect(core.view, "close", G_CALLBACK(on_view_close), &core);
  g_signal_connect(core.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                   &core);
  // Uses the languages really set, not the option, which may be empty: on a system set to "de_DE"
  // the first tag is "de-DE" and the buttons are English.
  detail::answer_script_dialogs(core.view,
                                {.title = options.title, .french = speaks_french(languages)});

  core.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // GTK keeps a reference of its own to each toplevel; this adds the core's, so the pointer stays
  // valid until the destructor gives it back.
  g_object_ref_sink(core.window);
  GtkWindow* window = GTK_WINDOW(core.window);
  gtk_window_set_title(window, options.title.c_str());
  gtk_window_set_default_size(window, options.width, options.height);
  GdkGeometry hints{};
  hints.min_width = options.min_width;
  hints.min_height = options.min_height;
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  gtk_window_set_role(window, options.label.c_str());
  gtk_container_add(GTK_CONTAINER(core.window), GTK_WIDGET(core.view));
  // Showing the window later does not show its children, so the view is shown here.
  gtk_widget_show(GTK_WIDGET(core.view));
  g_signal_connect(core.window, "delete-event", G_CALLBACK(on_delete), &core);

  detail::follow_portal_color_scheme();
  std::string page = own_page_uri(options.page);
  webkit_web_view_load_uri(core.view, page.c_str());
  // A window that starts hidden has begun to load its page all the same, and can be shown later.
  if (options.visible) gtk_widget_show(core.window);
}

// Ends a run_in_page call: takes back the callback that was released there, so it is freed on each
// return, and hands it the result as JSON text or the error's message.
void on_javascript_done(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::move_only_function<void(Result<std::string>)>> done(
      static_cast<std::move_only_function<void(Result<std::string>)>*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                          result, &error);
  // No value means that the call failed, for example because the script threw.
  if (value == nullptr) {
    std::string message = error != nullptr ? error->message : "erreur inconnue";
    if (error != nullptr) g_error_free(error);
    (*done)(fail(std::move(message)));
    return;
  }
  // Stays "null" for undefined, and for a value that has no JSON form, so that the caller gets
  // valid JSON.
  std::string text = "null";
  if (!jsc_value_is_undefined(value)) {
    char* json = jsc_value_to_json(value, 0);
    if (json != nullptr) {
      text = json;
      g_free(json);
    }
  }
  g_object_unref(value);
  (*done)(std::move(text));
}

// Sends an event to the page's handlers, one script per subscription. With handler 3 and the
// payload {"a":1} the page runs window.veltoBridge.deliver(3, {"a":1}); since JSON text can stand
// as a JavaScript expression. The payload is turned into text once, and not at all when nobody
// listens.
void deliver(WindowCore& core, std::string_view event, const nlohmann::json& payload) {
  std::vector<std::uint64_t> handlers = core.events.handlers_of(event);
  if (handlers.empty()) return;
  std::string text = payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  for (std::uint64_t handler : handlers) {
    std::string script = fmt::format("window.veltoBridge.deliver({}, {});", handler, text);
    webkit_web_view_evaluate_javascript(core.view, script.c_str(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }
}

// Queues a job for the main thread and returns without waiting. The lock keeps the core alive
// while the job runs; if the core has already gone, the job is dropped.
template <class F>
void post_to_core(const std::weak_ptr<WindowCore>& weak, F job) {
  run_on_main([weak, job = std::move(job)]() mutable {
    if (std::shared_ptr<WindowCore> core = weak.lock()) job(*core);
  });
}

}  // namespace

Result<std::unique_ptr<Window>> Window::create(WindowOptions options, AssetService assets,
                                               WindowHandlers handlers) {
  // There is no display before start_main_thread has succeeded, and GTK widgets cannot be made
  // without one.
  if (gdk_display_get_default() == nullptr) return fail("affichage inaccessible");
  auto core =
      std::make_shared<WindowCore>(std::move(options), std::move(assets), std::move(handlers));
  // Done after the core has its final address, because the callbacks connected here keep that
  // address.
  build(*core);
  return std::unique_ptr<Window>(new Window(std::move(core)));
}

Window::Window(std::shared_ptr<detail::WindowCore> core) : core_(std::move(core)) {}

Window::~Window() = default;

WindowHandle Window::handle() const { return WindowHandle(core_); }

const std::string& Window::label() const { return core_->options.label; }

void Window::show() { gtk_widget_show(core_->window); }

void Window::hide() { gtk_widget_hide(core_->window); }

void Window::unminimize() { gtk_window_deiconify(GTK_WINDOW(core_->window)); }

// Also shows the window if it is hidden.
void Window::focus() { gtk_window_present(GTK_WINDOW(core_->window)); }

// Tells whether the window is shown in GTK's sense: a minimised or covered one still counts as
// visible.
bool Window::is_visible() const { return gtk_widget_get_visible(core_->window) != FALSE; }

std::string Window::uri() const {
  // Null until the view has an address, given here as an empty text.
  const char* uri = webkit_web_view_get_uri(core_->view);
  return uri != nullptr ? uri : "";
}

void Window::emit(std::string_view event, const nlohmann::json& payload) {
  deliver(*core_, event, payload);
}

// The reference is valid as long as the window, but its content lasts only until the next page
// commits.
EventRegistry& Window::events() { return core_->events; }

std::uint64_t Window::pages_committed() const { return core_->page; }

std::uint64_t Window::refused_navigations() const { return core_->refused_navigations; }

// Opens the system's folder dialog and returns at once; done runs later from the main loop, with
// none when the user cancels.
void Window::pick_folder(const std::optional<std::filesystem::path>& start_folder,
                         std::move_only_function<void(std::optional<std::string>)> done) {
  // Unlike a widget, a native chooser does not belong to its parent window, so the reference taken
  // here keeps it alive until the response.
  GtkFileChooserNative* picker =
      gtk_file_chooser_native_new("Choisir un dossier", GTK_WINDOW(core_->window),
                                  GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Choisir", "_Annuler");
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(picker), TRUE);
  if (start_folder) {
    std::string start = start_folder->string();
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(picker), start.c_str());
  }
  auto* pending = new std::move_only_function<void(std::optional<std::string>)>(std::move(done));
  g_signal_connect_data(
      picker, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
        auto& finish =
            *static_cast<std::move_only_function<void(std::optional<std::string>)>*>(data);
        std::optional<std::string> chosen;
        if (response == GTK_RESPONSE_ACCEPT) {
          if (char* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
            chosen = path;
            g_free(path);
          }
        }
        // Moved out before the unref, which may free the picker and with it the function that
        // finish refers to. The local copy can then run safely, even if it opens another picker.
        auto callback = std::move(finish);
        finish = nullptr;
        g_object_unref(dialog);  // the reference taken when it was made
        if (callback) callback(std::move(chosen));
      }),
      pending,
      [](gpointer data, GClosure*) {
        delete static_cast<std::move_only_function<void(std::optional<std::string>)>*>(data);
      },
      G_CONNECT_DEFAULT);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(picker));
}

// Runs body as the body of an asynchronous function, so it needs a return to give a value: "return
// 1 + 1" gives the text "2". If it returns a promise, the result is what the promise settles to.
void Window::run_in_page(std::string body,
                         std::move_only_function<void(Result<std::string>)> done) {
  // Passed through C as a plain pointer; on_javascript_done takes it back and deletes it.
  auto* pending = new std::move_only_function<void(Result<std::string>)>(std::move(done));
  webkit_web_view_call_async_javascript_function(core_->view, body.c_str(),
                                                 static_cast<gssize>(body.size()), nullptr, nullptr,
                                                 nullptr, nullptr, on_javascript_done, pending);
}

// Like the other methods of the handle, this returns before the change is made.
void WindowHandle::show() const {
  post_to_core(core_, [](WindowCore& core) { gtk_widget_show(core.window); });
}

void WindowHandle::hide() const {
  post_to_core(core_, [](WindowCore& core) { gtk_widget_hide(core.window); });
}

void WindowHandle::unminimize() const {
  post_to_core(core_, [](WindowCore& core) { gtk_window_deiconify(GTK_WINDOW(core.window)); });
}

void WindowHandle::focus() const {
  post_to_core(core_, [](WindowCore& core) { gtk_window_present(GTK_WINDOW(core.window)); });
}

void WindowHandle::emit(std::string event, nlohmann::json payload) const {
  // The job holds its own event name and payload, since the caller's may be gone when it runs.
  post_to_core(core_, [event = std::move(event), payload = std::move(payload)](WindowCore& core) {
    deliver(core, event, payload);
  });
}

}  // namespace velto::webview
