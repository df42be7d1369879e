// The window against bare WebKitGTK, each round in fresh processes on a display of its own:
//   start        start of the program to its page's first get_state, against start to the
//                end of the load of a bare WebKitGTK window given the same page by load_html
//   round trips  1,000 sequential get_state calls from the page, against 1,000 calls to a bare
//                script message handler that answers the same JSON text at once
//   stored       the embedded page's stored bytes against its decoded bytes
//
//   window_bench [--rounds N] [--benchmark_filter=REGEX]
// Without a display of its own it runs itself again inside scripts/with-test-session.sh
// --display (scratch home and XDG folders, a private bus, Xvfb). A filter that does not match
// "Window" skips it, as scripts/bench.sh passes filters to every benchmark.
#include <fmt/format.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.h"
#include "app/clock.h"
#include "app/config/app_context.h"
#include "app/config_file.h"
#include "app/shell/get_state_command.h"
#include "app/shell/page_assets.h"
#include "app/shell/program_commands.h"
#include "app/shell/shell.h"
#include "app/shell/window_app_handle.h"
#include "app/window_records.h"
#include "platform/webview/main_thread.h"

// One executable plays every part here: the parent starts itself again with a `--child=` mode for
// each measurement, and the child opens either the program's shell or a bare WebKitGTK window. A
// child's only result is one line on stdout, which the parent reads through a pipe. Start times
// are measured by the parent, from the spawn until that line arrives; round-trip times are
// measured inside the page and travel in the line. The parent collects both over the rounds,
// prints medians and ratios, and shows the aims for comparison without letting them affect the
// exit code.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using velto::Result;

constexpr int kRoundTrips = 1000;
// Counted from the spawn and covers the wait for the child's line, not its shutdown afterwards.
constexpr std::chrono::seconds kChildDeadline{180};

// --- Children ---------------------------------------------------------------------------

// What each child prints once, on one line, before it ends: "ready" or "ms {milliseconds}".
void report(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  // Stdout is a pipe here and therefore fully buffered; without the flush the line would leave
  // only at exit, and the window's shutdown would count as start time.
  std::fflush(stdout);
}

// Gives the body of an async function, since `invoke` contains an `await`; each call is answered
// before the next one starts. The doubled braces are fmt escapes for the loop's own braces, while
// braces inside `invoke` pass through untouched because it is an argument and not part of the
// format.
std::string round_trip_loop(std::string_view invoke) {
  return fmt::format(R"js(
    const start = performance.now();
    for (let i = 0; i < {}; i++) {{ {} }}
    return performance.now() - start;)js",
                     kRoundTrips, invoke);
}

// The program's shell on the real page; `round_trips` runs the calls once the first get_state
// was answered, else the child reports at that first answer.
int program_child(bool round_trips) {
  Result<velto::config::AppContext> context = velto::config::app_context_on_large_stack();
  // Leaving without a line is how a child signals failure: the parent reads the end of the pipe
  // and gives up the round.
  if (!context) return 1;
  auto clock = std::make_shared<velto::app::SystemClock>();
  auto app = std::make_shared<velto::shell::WindowAppHandle>(
      velto::app::new_app_state(velto::app::load_config(), clock), clock);
  auto first_answer = std::make_shared<std::atomic<bool>>(false);
  // The commands are wrapped before the shell exists, so they capture this pointer by reference
  // and see the value set after build() returns. The variable stays valid while they run because
  // run() blocks in this same frame.
  velto::shell::Shell* running = nullptr;

  velto::shell::ShellBuilder builder(app);
  builder.commands([&, first_answer](std::shared_ptr<velto::app::AppHandle> handle,
                                     const velto::shell::ShellFacilities& facilities) {
    std::vector<velto::shell::CommandSpec> commands =
        velto::shell::program_commands(handle, facilities);
    for (velto::shell::CommandSpec& command_spec : commands) {
      if (command_spec.name != "get_state") continue;
      // The capture copies the original body before the assignment replaces it, so the wrapper
      // calls the real command and not itself.
      command_spec.body = [body = command_spec.body, first_answer, round_trips,
                           &running](velto::shell::CommandArgs& args) {
        auto answer = body(args);
        // The exchange lets just one call through. The loop's own get_state calls pass through
        // this wrapper too, and would otherwise each start another loop.
        if (!first_answer->exchange(true)) {
          if (!round_trips) {
            report("ready");
            velto::webview::quit_main_loop();
          } else {
            // WebKitGTK views may be used only from the main thread, so the loop is started there
            // and not directly from the command body.
            velto::webview::run_on_main([&running] {
              running->window().run_in_page(
                  round_trip_loop("await window.veltoBridge.invoke('get_state', {});"),
                  [](Result<std::string> ms) {
                    // A line starting with "failed" has no "ms " prefix, so milliseconds_of()
                    // rejects it and the round fails.
                    report(ms ? "ms " + *ms : "failed " + ms.error().message());
                    velto::webview::quit_main_loop();
                  });
            });
          }
        }
        return answer;
      };
    }
    return commands;
  });
  Result<std::unique_ptr<velto::shell::Shell>> shell = builder.build(std::move(*context));
  if (!shell) return 1;
  running = shell->get();
  (*shell)->run();
  return 0;
}

// The page as one HTML text: its script and style sheet inlined, for load_html.
std::string inlined_page() {
  const velto::config::AppContext context = velto::config::app_context();
  velto::webview::AssetService service = velto::shell::page_asset_service(context);
  std::string page = service.lookup("/")->bytes;
  for (const velto::config::EmbeddedAsset& asset : context.assets->assets) {
    std::string path(asset.path);
    std::string bytes = service.lookup(path)->bytes;
    if (path.ends_with(".js")) {
      std::string tag =
          fmt::format(R"(<script type="module" crossorigin src="{}"></script>)", path);
      // The tag must match the page text exactly, attribute order and quotes included, for every
      // script asset. If it is not found, replace() gets npos and throws std::out_of_range, which
      // ends the child without a line.
      page.replace(page.find(tag), tag.size(), "<script type=\"module\">" + bytes + "</script>");
    } else if (path.ends_with(".css")) {
      std::string tag = fmt::format(R"(<link rel="stylesheet" crossorigin href="{}">)", path);
      page.replace(page.find(tag), tag.size(), "<style>" + bytes + "</style>");
    }
  }
  return page;
}

// State shared by the two signal callbacks through their `gpointer` argument. It lives on the
// stack of bare_child(), which stays in gtk_main() as long as the callbacks can need it.
struct Bare {
  bool round_trips = false;
  std::string state_json;
  WebKitWebView* view = nullptr;
};

// Ignores what the message says and uses it only for its JavaScript context, so the cost measured
// is the transport and not any work on the answer. TRUE tells WebKit that the message was handled.
gboolean bare_echo(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                   gpointer data) {
  auto& bare = *static_cast<Bare*>(data);
  JSCValue* answer = jsc_value_new_string(jsc_value_get_context(message), bare.state_json.c_str());
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  return TRUE;
}

void bare_loaded(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  // The signal fires at several stages of a load; acting on an earlier one would report too soon
  // or start the loop twice.
  if (event != WEBKIT_LOAD_FINISHED) return;
  auto& bare = *static_cast<Bare*>(data);
  if (!bare.round_trips) {
    report("ready");
    gtk_main_quit();
    return;
  }
  // The request is stringified and the answer parsed in the page, so the bare figure includes JSON
  // work on the page's side.
  std::string loop = round_trip_loop(
      "JSON.parse(await window.webkit.messageHandlers.echo.postMessage("
      "JSON.stringify({ key: 'get_state', args: {} })));");
  // The function's promise is awaited before the callback runs, so the result is the loop's
  // elapsed time. The null world name selects the default script world, the same one the echo
  // handler is registered in.
  webkit_web_view_call_async_javascript_function(
      view, loop.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer) {
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, nullptr);
        // With no error argument passed, a script exception shows only as a null value.
        report(value != nullptr ? fmt::format("ms {}", jsc_value_to_double(value)) : "failed");
        if (value != nullptr) g_object_unref(value);
        gtk_main_quit();
      },
      nullptr);
}

// A bare WebKitGTK window: no scheme, no bridge, no policy; the page given by load_html.
int bare_child(bool round_trips) {
  std::string page = inlined_page();
  Bare bare;
  bare.round_trips = round_trips;
  if (round_trips) {
    auto app = std::make_shared<velto::shell::WindowAppHandle>(
        velto::app::new_app_state({}, std::make_shared<velto::app::SystemClock>()),
        std::make_shared<velto::app::SystemClock>());
    // Serialized once, before the window opens, so each echo only turns finished text into a
    // JavaScript string.
    bare.state_json =
        velto::app::serialize_ui_state(velto::shell::get_state_command(*app->state()));
  }
  gtk_init(nullptr, nullptr);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Connected before the name is registered, so that no message can arrive without a receiver. The
  // detail after "::" must equal the registered name.
  g_signal_connect(content, "script-message-with-reply-received::echo", G_CALLBACK(bare_echo),
                   &bare);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "echo", nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 760, 640);
  bare.view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(bare.view));
  gtk_widget_show(GTK_WIDGET(bare.view));
  g_signal_connect(bare.view, "load-changed", G_CALLBACK(bare_loaded), &bare);
  // The page has to be self-contained: against about:blank, the asset paths in its original tags
  // could not be resolved.
  webkit_web_view_load_html(bare.view, page.c_str(), "about:blank");
  gtk_main();
  gtk_widget_destroy(window);
  return 0;
}

// --- Parent -----------------------------------------------------------------------------

struct ChildRun {
  double seconds = 0;  // from the spawn to the child's line
  std::string line;    // what it printed
};

// Runs one child to its end and gives its line with the time it took to arrive. None means the
// pipe or spawn failed, the child ended before a full line, or the deadline passed; the exit
// status is collected but not judged.
std::optional<ChildRun> run_child(const std::string& self, const std::string& mode) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  std::string flag = "--child=" + mode;
  char* argv[] = {const_cast<char*>(self.c_str()), flag.data(), nullptr};
  const Clock::time_point start = Clock::now();
  pid_t pid = 0;
  int spawned = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its own write end, or read() would never see the end of the pipe when a
  // child dies silently.
  close(pipe_fds[1]);
  if (spawned != 0) {
    close(pipe_fds[0]);
    return std::nullopt;
  }
  std::string line;
  std::optional<double> seconds;
  const Clock::time_point deadline = start + kChildDeadline;
  while (line.find('\n') == std::string::npos && Clock::now() < deadline) {
    pollfd ready{.fd = pipe_fds[0], .events = POLLIN, .revents = 0};
    // Waiting at most a second at a time keeps the deadline checked; a timeout and an interrupted
    // poll both just try again.
    if (poll(&ready, 1, 1000) <= 0) continue;
    char buffer[256];
    ssize_t got = read(pipe_fds[0], buffer, sizeof buffer);
    if (got <= 0) break;
    line.append(buffer, static_cast<std::size_t>(got));
    if (line.find('\n') != std::string::npos) {
      // Taken as soon as the newline is in, before the child is reaped, so its shutdown is not
      // counted.
      seconds = std::chrono::duration<double>(Clock::now() - start).count();
    }
  }
  close(pipe_fds[0]);
  int status = 0;
  // A child that gave no line may still be running, and waitpid() would then block on it; one that
  // has reported is left to end by itself.
  if (!seconds) kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  if (!seconds) return std::nullopt;
  line.resize(line.find('\n'));
  return ChildRun{.seconds = *seconds, .line = line};
}

// Takes a copy because it sorts. {3, 1, 2} gives 2, and {4, 1, 3, 2} gives (2 + 3) / 2 = 2.5. The
// list must not be empty, which main() ensures by running at least one round.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// "ms 812.5" gives 812.5; "ready" and "failed" give none.
std::optional<double> milliseconds_of(const ChildRun& run) {
  if (!run.line.starts_with("ms ")) return std::nullopt;
  return std::strtod(run.line.c_str() + 3, nullptr);
}

int parent(const std::string& self, int rounds) {
  std::vector<double> program_start, bare_start, program_calls, bare_calls;
  for (int round = 0; round < rounds; ++round) {
    // Alternating, so that a slow moment of the machine falls on both sides.
    std::optional<ChildRun> bare = run_child(self, "bare-start");
    std::optional<ChildRun> program = run_child(self, "program-start");
    std::optional<ChildRun> bare_trips = run_child(self, "bare-round-trips");
    std::optional<ChildRun> program_trips = run_child(self, "program-round-trips");
    // Checked before anything is stored, so the four lists stay equally long and each median
    // covers the same rounds. One failed child ends the whole run.
    if (!bare || !program || !bare_trips || !program_trips || !milliseconds_of(*bare_trips) ||
        !milliseconds_of(*program_trips)) {
      fmt::print(stderr, "window_bench: round {} failed\n", round + 1);
      return 1;
    }
    bare_start.push_back(bare->seconds);
    program_start.push_back(program->seconds);
    bare_calls.push_back(*milliseconds_of(*bare_trips));
    program_calls.push_back(*milliseconds_of(*program_trips));
    fmt::print(
        "round {}: start {:.3f} s vs bare {:.3f} s; {} get_state {:.1f} ms vs bare {:.1f} ms\n",
        round + 1, program->seconds, bare->seconds, kRoundTrips, program_calls.back(),
        bare_calls.back());
  }
  const velto::config::EmbeddedAssets& assets = *velto::config::app_context().assets;
  std::size_t stored = 0;
  std::size_t raw = 0;
  for (const velto::config::EmbeddedAsset& asset : assets.assets) {
    stored += asset.brotli.size();
    raw += asset.decoded_size;
  }
  const double start_ratio = median(program_start) / median(bare_start);
  const double calls_ratio = median(program_calls) / median(bare_calls);
  // Converted before dividing, since integer division would give 0: 300 stored bytes for 1000
  // decoded is 0.30.
  const double stored_ratio = static_cast<double>(stored) / static_cast<double>(raw);
  fmt::print(
      "Window start to first get_state (median of {}): {:.3f} s, bare load_html {:.3f} s: "
      "{:.2f}x (aim <= 1.3x)\n",
      rounds, median(program_start), median(bare_start), start_ratio);
  fmt::print(
      "Window {} get_state round trips (median): {:.1f} ms, bare echo {:.1f} ms: {:.2f}x "
      "(aim <= 2x)\n",
      kRoundTrips, median(program_calls), median(bare_calls), calls_ratio);
  fmt::print("Window stored assets: {} bytes for {} decoded: {:.2f}x (aim <= 0.40x)\n", stored, raw,
             stored_ratio);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  std::optional<std::string> child;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with("--child=")) {
      child = std::string(arg.substr(8));
    } else if (arg == "--rounds" && i + 1 < argc) {
      // atoi() gives 0 for text that is not a number, which becomes one round, as do negative
      // values.
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (arg.starts_with("--benchmark_filter=")) {
      std::string filter(arg.substr(19));
      if (!std::regex_search("Window", std::regex(filter))) return 0;
    }
  }
  // Handled before the session check, so a child goes straight to its measurement on the display
  // it inherited.
  if (child) {
    if (*child == "program-start") return program_child(false);
    if (*child == "program-round-trips") return program_child(true);
    if (*child == "bare-start") return bare_child(false);
    if (*child == "bare-round-trips") return bare_child(true);
    return 2;
  }
  // The variable marks the second pass. It is set before execvp() so that the new process inherits
  // it; without it the program would relaunch itself endlessly.
  if (std::getenv("VELTO_WINDOW_BENCH_SESSION") == nullptr) {
    // A session of its own: scratch folders, a private bus and Xvfb.
    setenv("VELTO_WINDOW_BENCH_SESSION", "1", 1);
    std::vector<char*> args = {const_cast<char*>("bash"),
                               const_cast<char*>(VELTO_TEST_SESSION_SCRIPT),
                               const_cast<char*>("--keyring=none"), const_cast<char*>("--display"),
                               const_cast<char*>("--")};
    // The original command line follows "--", program name included, so `--rounds` survives the
    // relaunch.
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execvp("bash", args.data());
    // Reached only if execvp() failed, as on success it does not return.
    std::perror("window_bench: bash");
    return 1;
  }
  char self[4096];
  // The resolved path lets posix_spawn(), which does not search PATH, find the program however it
  // was started. readlink() adds no terminator, so one byte is kept free for it.
  ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return 1;
  self[length] = '\0';
  return parent(self, rounds);
}
