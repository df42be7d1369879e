// The real window under a display of its own: one window, made once, serves every case.
#include "platform/webview/window.h"

#include <fmt/format.h>
#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "drive-core/base/testing/scratch_folder.h"
#include "platform/webview/main_thread.h"
#include "platform/webview/testing/page_runner.h"
#include "platform/webview/testing/test_assets.h"

namespace velto::webview {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::run_in_page;
using testing::sha256_source;
using testing::spin_until;
using testing::TestAssets;

// Scripts may come from the page's own origin only, with neither 'unsafe-inline' nor
// 'unsafe-eval', so eval and injected script text are refused. Inline styles stay allowed.
// connect-src replaces default-src for fetch, so not even 'self' is open to it.
constexpr const char* kPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' "
    "data:; connect-src ipc: http://ipc.localhost";

// The script sits in the head, yet as a module it runs after the document is parsed, so `app`
// already exists when it looks it up.
const std::string kPage = R"(<!doctype html>
<html lang="fr">
  <head>
    <meta charset="UTF-8">
    <title>Essai</title>
    <script type="module" crossorigin src="/assets/app.js"></script>
    <link rel="stylesheet" crossorigin href="/assets/app.css">
  </head>
  <body>
    <div id="app"></div>
  </body>
</html>
)";

// The listener goes in before anything can break the policy. The list hangs on `window` because
// names declared in a module are not visible to the scripts the tests run later.
const std::string kScript = R"(window.violations = [];
document.addEventListener('securitypolicyviolation',
  (e) => window.violations.push(e.violatedDirective));
document.getElementById('app').textContent = 'prêt';
)";

// An unusual colour, so that reading it back as the computed style proves this sheet was applied.
const std::string kStyle = "#app { color: rgb(1, 2, 3); }\n";

// The desktop portal of the session, answering that the user prefers dark.
class FakePortal {
 public:
  // The object is registered before the bus name is requested, so a client that sees the name
  // appear finds the settings interface already in place.
  FakePortal() {
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(R"xml(<node>
      <interface name="org.freedesktop.portal.Settings">
        <method name="ReadOne">
          <arg name="namespace" type="s" direction="in"/>
          <arg name="key" type="s" direction="in"/>
          <arg name="value" type="v" direction="out"/>
        </method>
      </interface></node>)xml",
                                                       nullptr);
    // The arguments are ignored: any namespace and key gets the unsigned 1, wrapped in a variant
    // inside the one-value tuple that the XML declares. GDBus runs this in the main context of the
    // registering thread, so answers go out only while that loop turns.
    static const GDBusInterfaceVTable vtable = {
        .method_call =
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
               GDBusMethodInvocation* invocation, gpointer) {
              g_dbus_method_invocation_return_value(invocation,
                                                    g_variant_new("(v)", g_variant_new_uint32(1)));
            },
        .get_property = nullptr,
        .set_property = nullptr,
        .padding = {}};
    g_dbus_connection_register_object(bus_, "/org/freedesktop/portal/desktop", node->interfaces[0],
                                      &vtable, nullptr, nullptr, nullptr);
    // The registration holds its own reference to the interface description, so the node can go
    // now.
    g_dbus_node_info_unref(node);
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u), nullptr,
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (reply != nullptr) g_variant_unref(reply);
  }
  // The session connection is shared within the process; this gives up one reference and does not
  // close it for other users.
  ~FakePortal() { g_object_unref(bus_); }

 private:
  GDBusConnection* bus_ = nullptr;
};

// State outlives a test here: visibility, subscriptions, page globals and counters carry over to
// the next one. A test that shows the window hides it again, and counters are compared with a
// value read beforehand.
class WindowTest : public ::testing::Test {
 protected:
  // The order matters. The main thread must be started before a window is made, and the portal,
  // folder and assets must exist before the window that uses them. A failed assertion returns
  // early and can leave `window_` null, which SetUp checks.
  static void SetUpTestSuite() {
    ASSERT_TRUE(start_main_thread("fr.drivevelto.test").has_value());
    portal_ = new FakePortal();
    scratch_ = new velto::testing::ScratchFolder();
    // The script's hash is computed from the same constant that is served, so editing kScript
    // keeps the two in step.
    assets_ = new TestAssets(
        {{"/index.html", kPage}, {"/assets/app.js", kScript}, {"/assets/app.css", kStyle}},
        {sha256_source(kScript)});
    // Label and sizes are left at their defaults, and the tests rely on that: "main", 760 by 640,
    // and a minimum of 560 by 480.
    WindowOptions options{
        .title = "Essai", .data_folder = scratch_->file("webview"), .languages = {"en-GB", "fr"}};
    // The handlers are handed over once, at creation. They read the static members when they run,
    // so a test changes the behaviour by assigning `on_call_`.
    WindowHandlers handlers{.on_call = [](Call call) { on_call_(std::move(call)); },
                            .on_close_request = [] { ++close_requests_; },
                            .on_automation_close = nullptr};
    Result<std::unique_ptr<Window>> made =
        Window::create(options, assets_->service(kPolicy), std::move(handlers));
    ASSERT_TRUE(made.has_value()) << made.error().chain_text();
    // From here the fixture owns the window through a raw pointer, until TearDownTestSuite deletes
    // it.
    window_ = made->release();
    Result<void> loaded = testing::wait_for_page(*window_);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().chain_text();
  }

  // The window goes first, while the assets, the data folder and the portal it was using still
  // exist. After a partial setup the remaining pointers are null, and deleting those does nothing.
  static void TearDownTestSuite() {
    delete window_;
    window_ = nullptr;
    delete assets_;
    delete scratch_;
    delete portal_;
  }

  // Replacing the handler before each test also drops the previous test's lambda, whose references
  // point at locals that are gone. When the window is missing, the fatal assertion keeps the test
  // body from running.
  void SetUp() override {
    ASSERT_NE(window_, nullptr);
    on_call_ = [](Call call) { std::move(call.reply).reject("no handler in this test"); };
  }

  static Window& window() { return *window_; }

  // Dialogs are toplevels too, so the window is recognised by its role. The caller of
  // gtk_window_list_toplevels owns the list but not the windows in it, hence g_list_free alone.
  static GtkWindow* gtk_window() {
    GList* toplevels = gtk_window_list_toplevels();
    GtkWindow* found = nullptr;
    for (GList* item = toplevels; item != nullptr; item = item->next) {
      GtkWindow* candidate = GTK_WINDOW(item->data);
      if (g_strcmp0(gtk_window_get_role(candidate), "main") == 0) found = candidate;
    }
    g_list_free(toplevels);
    return found;
  }

  // A script that throws is recorded as a failure and gives JSON null, so the calling test carries
  // on and its own comparison works on a valid value.
  static nlohmann::json page(std::string body) {
    Result<nlohmann::json> value = run_in_page(window(), std::move(body));
    EXPECT_TRUE(value.has_value()) << value.error().chain_text();
    return value.value_or(nullptr);
  }

  static inline Window* window_ = nullptr;
  static inline TestAssets* assets_ = nullptr;
  static inline velto::testing::ScratchFolder* scratch_ = nullptr;
  static inline FakePortal* portal_ = nullptr;
  static inline std::function<void(Call)> on_call_;
  // Counts over the whole suite and is not reset between tests.
  static inline int close_requests_ = 0;
};

TEST_F(WindowTest, StartsHiddenCentredAtItsSizeAndNeverBelowItsMinimum) {
  GtkWindow* gtk = gtk_window();
  ASSERT_NE(gtk, nullptr);
  EXPECT_FALSE(window().is_visible());
  EXPECT_STREQ(gtk_window_get_title(gtk), "Essai");
  int width = 0;
  int height = 0;
  // The fixture sets no size, so these are the defaults of WindowOptions.
  gtk_window_get_default_size(gtk, &width, &height);
  EXPECT_EQ(width, 760);
  EXPECT_EQ(height, 640);
  GtkWindowPosition position = GTK_WIN_POS_NONE;
  g_object_get(gtk, "window-position", &position, nullptr);
  EXPECT_EQ(position, GTK_WIN_POS_CENTER);

  window().show();
  ASSERT_TRUE(spin_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(gtk)) != FALSE; }));
  // 100 by 100 lies under both minimums, so the size hints must hold the window at 560 by 480.
  gtk_window_resize(gtk, 100, 100);
  // A resize takes effect only after events are processed. Width starts at 760, so the first
  // smaller value marks the change; the same call refreshes the height checked below.
  ASSERT_TRUE(spin_until([&] {
    gtk_window_get_size(gtk, &width, &height);
    return width < 760;
  }));
  EXPECT_EQ(width, 560);
  EXPECT_EQ(height, 480);
  // Later tests share this window, so it is hidden again.
  window().hide();
  EXPECT_FALSE(window().is_visible());
}

TEST_F(WindowTest, ShowsItsPageFromTheSchemeUnderThePolicy) {
  EXPECT_EQ(window().uri(), "velto://localhost/index.html");
  // One result for each asset: the text shows the script ran and its accent survived, the colour
  // shows the stylesheet applied, and the character set comes from the page.
  EXPECT_EQ(page(R"js(return [document.getElementById('app').textContent,
      getComputedStyle(document.getElementById('app')).color, document.characterSet];)js"),
            nlohmann::json::array({"prêt", "rgb(1, 2, 3)", "UTF-8"}));

  // Neither eval nor an inline script runs; each leaves a violation report.
  nlohmann::json refused = page(R"js(
    const reported = (count) => new Promise((resolve) => {
      const check = () => window.violations.length >= count ? resolve() : setTimeout(check, 5);
      check();
    });
    const before = window.violations.length;
    let evaluated;
    try { eval('1'); evaluated = 'ran'; } catch (e) { evaluated = e.name; }
    await reported(before + 1);
    const inline = document.createElement('script');
    inline.textContent = 'window.inline_ran = true;';
    document.body.append(inline);
    await reported(before + 2);
    return [evaluated, window.inline_ran === true, window.violations.slice(before)];)js");
  // Violation events arrive after the act that caused them, which is why the script waits for the
  // count to grow by one each time. Slicing from `before` leaves these two: eval reports
  // script-src, the inline element the narrower script-src-elem.
  EXPECT_EQ(refused,
            nlohmann::json::array(
                {"EvalError", false, nlohmann::json::array({"script-src", "script-src-elem"})}));
}

TEST_F(WindowTest, LoadsNothingFromAnotherOrigin) {
  // The server answers any path and counts what reaches it, so the test can tell a request that
  // was blocked from one that was sent and then failed.
  httplib::Server server;
  std::atomic<int> requests = 0;
  server.Get(".*", [&](const httplib::Request&, httplib::Response& response) {
    ++requests;
    response.set_content("export default 1;", "text/javascript");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread listening([&] { server.listen_after_bind(); });
  // A stop before the server runs would be lost.
  ASSERT_TRUE(spin_until([&] { return server.is_running(); }));

  // Doubled braces are fmt's escape for a single one; only the lone pair after the address takes
  // the port.
  nlohmann::json outcome = page(fmt::format(R"js(
    const base = 'http://127.0.0.1:{}';
    const out = {{}};
    try {{ await import(base + '/module.js'); out.module = 'loaded'; }}
    catch (e) {{ out.module = 'refused'; }}
    out.image = await new Promise((resolve) => {{
      const image = new Image();
      image.onload = () => resolve('loaded');
      image.onerror = () => resolve('refused');
      image.src = base + '/image.png';
    }});
    try {{ await fetch(base + '/data'); out.fetch = 'loaded'; }}
    catch (e) {{ out.fetch = 'refused'; }}
    return out;)js",
                                            port));
  // The listening thread uses `server` and `requests` by reference, so it must end before they go
  // out of scope.
  server.stop();
  listening.join();
  EXPECT_EQ(outcome,
            (nlohmann::json{{"module", "refused"}, {"image", "refused"}, {"fetch", "refused"}}));
  // This is the decisive check. The image would fail to decode the JavaScript text even if it were
  // fetched, so "refused" alone does not show that nothing left the page.
  EXPECT_EQ(requests.load(), 0);
}

TEST_F(WindowTest, BridgeCallsCarryTheirPageAndSettleWithTheAnswer) {
  std::vector<std::string> seen;
  on_call_ = [&](Call call) {
    // Recorded before the branches below move the reply out of the call.
    seen.push_back(fmt::format("{} {} {} {} {}", call.key, call.args.dump(), call.window_label,
                               call.webview_label, call.page_uri));
    if (call.key == "echo") {
      std::move(call.reply).resolve({{"args", call.args}});
    } else if (call.key == "later") {
      // The reply is moved into the thread because answering consumes it, and the lambda is
      // mutable because a const capture could not be moved from.
      std::thread([reply = std::move(call.reply)]() mutable {
        std::move(reply).resolve("from a worker");
      }).detach();
    } else if (call.key == "dropped") {
      // The call goes out of scope unanswered.
    } else {
      std::move(call.reply).reject(fmt::format("Command {} not found", call.key));
    }
  };
  // `settle` turns a rejection into an ordinary value, so one refused call does not end the
  // script. Both overwrites are tried before the calls: had either taken effect, `frozen` would be
  // false or the invokes would fail.
  nlohmann::json answers = page(R"js(
    const settle = (promise) => promise.then((value) => ({ value }),
                                             (error) => ({ error, type: typeof error }));
    const bridge = window.veltoBridge;
    window.veltoBridge = null;
    bridge.invoke = null;
    return {
      frozen: Object.isFrozen(bridge) && window.veltoBridge === bridge,
      echo: await settle(bridge.invoke('echo', { a: [1, 'é'] })),
      bare: await settle(bridge.invoke('echo')),
      number: await settle(bridge.invoke('echo', 5)),
      later: await settle(bridge.invoke('later', {})),
      nope: await settle(bridge.invoke('nope', {})),
      dropped: await settle(bridge.invoke('dropped', {})),
    };)js");
  EXPECT_EQ(answers["frozen"], true);
  EXPECT_EQ(answers["echo"], (nlohmann::json{{"value", {{"args", {{"a", {1, "é"}}}}}}}));
  // Arguments left out arrive as an empty object, while a bare number such as 5 is passed through
  // unchanged.
  EXPECT_EQ(answers["bare"], (nlohmann::json{{"value", {{"args", nlohmann::json::object()}}}}));
  EXPECT_EQ(answers["number"], (nlohmann::json{{"value", {{"args", 5}}}}));
  EXPECT_EQ(answers["later"], (nlohmann::json{{"value", "from a worker"}}));
  EXPECT_EQ(answers["nope"],
            (nlohmann::json{{"error", "Command nope not found"}, {"type", "string"}}));
  // Destroying a Reply without answering it rejects the page's promise, so the page is not left
  // waiting.
  EXPECT_EQ(answers["dropped"],
            (nlohmann::json{{"error", "background task failed"}, {"type", "string"}}));
  const std::string from = " main main velto://localhost/index.html";
  EXPECT_THAT(seen, ElementsAre(R"(echo {"a":[1,"é"]})" + from, "echo {}" + from, "echo 5" + from,
                                "later {}" + from, "nope {}" + from, "dropped {}" + from));
}

// The handler is reachable from every frame of the page, and a frame of another origin can post
// to it all it likes; it cannot read the top frame's bridge, which alone holds the proof that
// makes a message answered.
TEST_F(WindowTest, OnlyTheTopFramesBridgeIsAnswered) {
  int calls = 0;
  on_call_ = [&](Call call) {
    ++calls;
    std::move(call.reply).resolve("servi");
  };
  // `post` bypasses the bridge and talks to the message handler directly: without a proof, with a
  // wrong one, and with one that is not text. The last call goes through the bridge for
  // comparison.
  nlohmann::json answers = page(R"js(
    const post = (text) => window.webkit.messageHandlers.velto.postMessage(text)
      .then((answer) => JSON.parse(answer), (reason) => ({ rejected: String(reason) }));
    return {
      bare: await post(JSON.stringify({ key: 'echo', args: {} })),
      guessed: await post(JSON.stringify({ key: 'echo', args: {}, proof: '0'.repeat(32) })),
      not_text: await post(JSON.stringify({ key: 'echo', args: {}, proof: 7 })),
      bridge: await window.veltoBridge.invoke('echo', {}),
    };)js");
  // The three refusals share one text, so the answer does not reveal which check failed.
  const nlohmann::json refused = {{"error", "message du pont invalide"}};
  EXPECT_EQ(answers["bare"], refused);
  EXPECT_EQ(answers["guessed"], refused);
  EXPECT_EQ(answers["not_text"], refused);
  EXPECT_EQ(answers["bridge"], "servi");
  // Only the bridge's call reached the program; the refused messages were stopped before
  // `on_call_`.
  EXPECT_EQ(calls, 1);
}

TEST_F(WindowTest, EmitDeliversOncePerListenerFromAnyThread) {
  std::uint64_t handler = page(R"js(
    window.received = [];
    return window.veltoBridge.register((payload) => window.received.push(payload));)js");
  // The same handler is subscribed twice to "changed" and once to "other". Delivery is per
  // subscription, so one "changed" event should reach it twice.
  std::uint64_t first = window().events().listen("changed", handler);
  window().events().listen("changed", handler);
  window().events().listen("other", handler);

  WindowHandle handle = window().handle();
  // Joining each thread before starting the next fixes the order in which the two events are
  // queued.
  std::thread([handle] { handle.emit("changed", nullptr); }).join();
  std::thread([handle] { handle.emit("nobody", 1); }).join();
  auto received = [] { return page("return window.received;"); };
  ASSERT_TRUE(spin_until([&] { return received().size() >= 2; }));

  // Dropping the first subscription leaves the second, so the next event adds one entry: two nulls
  // from the first emit, then {"n": 2}. "nobody" has no subscriber and adds nothing.
  EXPECT_TRUE(window().events().unlisten("changed", first));
  window().emit("changed", {{"n", 2}});
  ASSERT_TRUE(spin_until([&] { return received().size() >= 3; }));
  EXPECT_EQ(received(), nlohmann::json::parse(R"([null, null, {"n": 2}])"));
  // The subscriptions would otherwise stay in the shared window for later tests.
  window().events().clear();
}

TEST_F(WindowTest, StaysOnItsOrigin) {
  const std::uint64_t pages = window().pages_committed();
  const std::uint64_t refused = window().refused_navigations();
  // WebKit itself refuses a file address to a page of ours before asking; the address that
  // follows it reaches the window's refusal once the first was dealt with.
  EXPECT_EQ(page(R"js(window.marker = 'still here';
      location.href = 'file:///etc/passwd';
      location.href = 'https://example.com/';
      return 1;)js"),
            1);
  ASSERT_TRUE(spin_until([&] { return window().refused_navigations() == refused + 1; }));
  // The scheme is ours but the host is not, which is enough to make it another origin.
  EXPECT_EQ(page("location.href = 'velto://other/index.html'; return 1;"), 1);
  ASSERT_TRUE(spin_until([&] { return window().refused_navigations() == refused + 2; }));
  // No new commit, the same address and a surviving global together show that the original
  // document is still there.
  EXPECT_EQ(window().pages_committed(), pages);
  EXPECT_EQ(window().uri(), "velto://localhost/index.html");
  EXPECT_EQ(page("return window.marker;"), "still here");
}

TEST_F(WindowTest, AnAnswerForAPageThatWentIsDropped) {
  // Holds the reply beyond the handler's return, so it can be answered after its page has gone.
  std::optional<Reply> kept;
  on_call_ = [&](Call call) { kept.emplace(std::move(call.reply)); };
  // The invoke is not awaited; otherwise the script would hang on a call that is deliberately left
  // open.
  EXPECT_EQ(page("window.veltoBridge.invoke('slow', {}); return 1;"), 1);
  ASSERT_TRUE(spin_until([&] { return kept.has_value(); }));

  const std::uint64_t pages = window().pages_committed();
  EXPECT_EQ(page("location.reload(); return 1;"), 1);
  ASSERT_TRUE(spin_until([&] { return window().pages_committed() > pages; }));
  // A commit comes before the new page's scripts have run, so the test also waits for the page
  // itself.
  ASSERT_TRUE(testing::wait_for_page(window()).has_value());
  std::thread([reply = std::move(*kept)]() mutable { std::move(reply).resolve(1); }).join();
  // Moving the reply out leaves the optional engaged, so the emptied object is cleared explicitly.
  kept.reset();

  // The new page's bridge works and the answer reached no handler of it.
  on_call_ = [](Call call) { std::move(call.reply).resolve("fresh"); };
  EXPECT_EQ(page("return await window.veltoBridge.invoke('again', {});"), "fresh");
  EXPECT_EQ(page("return document.getElementById('app').textContent;"), "prêt");
}

TEST_F(WindowTest, ACloseRequestGoesToTheHandlerAndTheWindowStays) {
  GtkWindow* gtk = gtk_window();
  ASSERT_NE(gtk, nullptr);
  window().show();
  const int before = close_requests_;
  // Takes the same route as the close button. GTK ignores it for a window that is not realized,
  // hence the show() above, and delivers it from the loop, hence the wait below.
  gtk_window_close(gtk);
  ASSERT_TRUE(spin_until([&] { return close_requests_ == before + 1; }));
  EXPECT_TRUE(window().is_visible());
  // A destroyed window would have left the list of toplevels.
  EXPECT_EQ(gtk_window(), gtk);
  window().hide();
}

TEST_F(WindowTest, TellsThePageItsLanguageAndTheDesktopsDarkPreference) {
  // The options name en-GB and fr; WebKit exposes just the first to the page.
  EXPECT_EQ(page("return navigator.languages;"), nlohmann::json::array({"en-GB"}));
  // The preference travels in two steps, from the portal to GTK's setting and then to the page.
  // Waiting for each in turn shows which one failed.
  ASSERT_TRUE(spin_until([&] {
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    return dark != FALSE;
  }));
  ASSERT_TRUE(spin_until(
      [&] { return page("return matchMedia('(prefers-color-scheme: dark)').matches;") == true; }));
}

TEST_F(WindowTest, KeepsWebKitsDataInItsFolder) {
  EXPECT_EQ(page("localStorage.setItem('k', 'v'); return localStorage.getItem('k');"), "v");
  const std::filesystem::path folder = scratch_->file("webview");
  // WebKit writes to disk in its own time, so the search is repeated. With error codes instead of
  // exceptions, a folder that does not exist yet is an empty walk, and the next round tries again.
  ASSERT_TRUE(spin_until([&] {
    std::error_code ignored;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
      if (it->is_regular_file(ignored)) return true;
    }
    return false;
  }));
}

// Finds the picker's dialog among the toplevels, once it shows.
GtkDialog* shown_picker() {
  GtkDialog* found = nullptr;
  // The result of the wait is not needed: on a timeout `found` is still null, and callers assert
  // on that. Hidden dialogs are passed over, so one that was dismissed earlier is not taken for
  // the new one.
  spin_until([&] {
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item != nullptr; item = item->next) {
      if (GTK_IS_FILE_CHOOSER_DIALOG(item->data) &&
          gtk_widget_get_visible(GTK_WIDGET(item->data))) {
        found = GTK_DIALOG(item->data);
      }
    }
    g_list_free(toplevels);
    return found != nullptr;
  });
  return found;
}

TEST_F(WindowTest, FolderPickerGivesTheChosenFolderOrNothing) {
  const std::filesystem::path start = scratch_->file("start");
  std::filesystem::create_directories(start / "inner");

  // The outer optional tells whether the callback ran, the inner one whether a folder was chosen.
  // Cancelling gives an outer value that holds nullopt.
  std::optional<std::optional<std::string>> cancelled;
  window().pick_folder(start, [&](std::optional<std::string> path) { cancelled = path; });
  GtkDialog* dialog = shown_picker();
  ASSERT_NE(dialog, nullptr);
  gtk_dialog_response(dialog, GTK_RESPONSE_CANCEL);
  ASSERT_TRUE(spin_until([&] { return cancelled.has_value(); }));
  EXPECT_EQ(*cancelled, std::nullopt);

  std::optional<std::optional<std::string>> chosen;
  window().pick_folder(start, [&](std::optional<std::string> path) { chosen = path; });
  dialog = shown_picker();
  ASSERT_NE(dialog, nullptr);
  auto current_folder = [&] {
    // GTK returns a newly allocated string, or null while no folder is set; g_free accepts both.
    char* folder = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog));
    std::string text = folder != nullptr ? folder : "";
    g_free(folder);
    return text;
  };
  EXPECT_TRUE(spin_until([&] { return current_folder() == start.string(); }));
  // The chooser changes folder asynchronously. Accepting before the change is visible could give
  // back `start` instead of `inner`.
  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), (start / "inner").c_str());
  ASSERT_TRUE(spin_until([&] { return current_folder() == (start / "inner").string(); }));
  gtk_dialog_response(dialog, GTK_RESPONSE_ACCEPT);
  ASSERT_TRUE(spin_until([&] { return chosen.has_value(); }));
  EXPECT_EQ(*chosen, std::optional<std::string>((start / "inner").string()));
}

// The page's dialog, once it shows.
GtkMessageDialog* shown_message_dialog() {
  GtkMessageDialog* found = nullptr;
  // As in shown_picker, a timeout leaves the result null for the caller to assert on.
  spin_until([&] {
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item != nullptr; item = item->next) {
      if (GTK_IS_MESSAGE_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data))) {
        found = GTK_MESSAGE_DIALOG(item->data);
      }
    }
    g_list_free(toplevels);
    return found != nullptr;
  });
  return found;
}

std::string button_label(GtkMessageDialog* dialog, GtkResponseType response) {
  GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
  // A missing button gives an empty string, which is what the alert case expects for its cancel
  // label.
  return button != nullptr ? gtk_button_get_label(GTK_BUTTON(button)) : "";
}

// The page's language here is English (its first preferred language is en-GB).
TEST_F(WindowTest, ThePagesDialogsAreTheWindowsOwnInThePagesLanguage) {
  struct Case {
    const char* script;
    GtkResponseType answer;
    const char* cancel_label;  // "" when the dialog has no cancel button
    nlohmann::json result;
  };
  // Closing a confirm through the window frame must count as a refusal, just like Cancel. The
  // alert has nothing to return, so its script gives a text that proves it continued afterwards.
  const Case cases[] = {
      {"return confirm('Se déconnecter ?');", GTK_RESPONSE_OK, "Cancel", true},
      {"return confirm('Se déconnecter ?');", GTK_RESPONSE_CANCEL, "Cancel", false},
      {"return confirm('Se déconnecter ?');", GTK_RESPONSE_DELETE_EVENT, "Cancel", false},
      {"alert('Se déconnecter ?'); return 'fermé';", GTK_RESPONSE_OK, "", "fermé"},
  };
  for (const Case& one : cases) {
    SCOPED_TRACE(fmt::format("{} answered {}", one.script, static_cast<int>(one.answer)));
    std::optional<Result<std::string>> result;
    // Started directly rather than through page(), which waits for the script's result: the script
    // cannot finish until the dialog below is answered.
    window().run_in_page(one.script, [&](Result<std::string> value) { result = std::move(value); });
    GtkMessageDialog* dialog = shown_message_dialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Essai");
    gchar* text = nullptr;
    g_object_get(dialog, "text", &text, nullptr);
    EXPECT_STREQ(text, "Se déconnecter ?");
    g_free(text);
    EXPECT_EQ(button_label(dialog, GTK_RESPONSE_OK), "OK");
    EXPECT_EQ(button_label(dialog, GTK_RESPONSE_CANCEL), one.cancel_label);
    EXPECT_FALSE(result.has_value()) << "the page waits for the answer";
    gtk_dialog_response(GTK_DIALOG(dialog), one.answer);
    ASSERT_TRUE(spin_until([&] { return result.has_value(); }));
    ASSERT_TRUE(result->has_value()) << result->error().chain_text();
    // The first star opens the optional, the second the Result; the JSON text inside, such as
    // true, is then parsed.
    EXPECT_EQ(nlohmann::json::parse(**result), one.result);
  }
}

// The pids of this process's children that run `command`.
std::vector<pid_t> children_running(std::string_view command) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    // Entries that are not processes, and processes that ended during the walk, have no readable
    // stat line and are skipped.
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...
    const auto open = line.find('(');
    // A command name may itself contain brackets, so the last closing one is taken. In "42 (a) b)
    // S 7" the name is "a) b", and the scan after it reads state S and parent 7.
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string comm = line.substr(open + 1, close - open - 1);
    pid_t parent = 0;
    char state = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &parent) != 2) continue;
    // stoi stops at the first character that is not a digit, so it reads the pid at the start of
    // the line, 42 in that example.
    if (parent == ::getpid() && comm == command) found.push_back(std::stoi(line));
  }
  return found;
}

// Killed while it asks a question: the question goes with the page.
TEST_F(WindowTest, APageWhoseProcessDiedIsLoadedAgainAndLogged) {
  // Linux keeps only 15 characters of a command name, so the last letter of WebKitWebProcess is
  // cut off.
  const std::vector<pid_t> processes = children_running("WebKitWebProces");
  ASSERT_FALSE(processes.empty());
  std::optional<Result<std::string>> asked;
  window().run_in_page("return confirm('Se déconnecter ?');",
                       [&](Result<std::string> value) { asked = std::move(value); });
  // The dialog must be up before the kill, so that the process dies with a question pending.
  ASSERT_NE(shown_message_dialog(), nullptr);
  const std::uint64_t pages = window().pages_committed();
  ::testing::internal::CaptureStderr();
  for (pid_t process : processes) ::kill(process, SIGKILL);
  // Kept in a variable and asserted later, so the capture of standard error is closed even when
  // the reload never comes.
  const bool reloaded = spin_until([&] { return window().pages_committed() > pages; });
  const std::string logged = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(reloaded);
  // The pending script's callback must still run although its page is gone; it writes to `asked`,
  // a local of this test.
  EXPECT_TRUE(spin_until([&] { return asked.has_value(); }));
  // Visibility is ignored here: the dialog must have left the toplevels altogether, not merely be
  // hidden.
  EXPECT_TRUE(spin_until([&] {
    GList* toplevels = gtk_window_list_toplevels();
    bool dialog = false;
    for (GList* item = toplevels; item != nullptr; item = item->next) {
      dialog = dialog || GTK_IS_MESSAGE_DIALOG(item->data);
    }
    g_list_free(toplevels);
    return !dialog;
  }));
  ASSERT_TRUE(testing::wait_for_page(window()).has_value());
  EXPECT_EQ(page("return document.getElementById('app').textContent;"), "prêt");
  EXPECT_THAT(logged, HasSubstr("fenêtre main : le processus de la page s'est arrêté, la page est "
                                "rechargée"));
}

}  // namespace
}  // namespace velto::webview
