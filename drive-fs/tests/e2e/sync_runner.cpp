// One client of the end-to-end tests: a whole session of the program without its window, in a
// process of its own that a test can stop, kill and start again.
//
//   sync_runner --server URL --user NAME --password TEXT --root FOLDER --db FILE --temp FOLDER
//               [--quiet-ms N] [--poll-ms N]
//
// It signs in on the one API server given (no discovery, so a test can cut this client off
// alone), registers and connects the root, opens the state database, starts the file watcher
// and the engine, as the session start does, with the layer's data folder taken from
// XDG_DATA_HOME. Standard output, one line each, flushed at once:
//   racine {canonical root}       the root as registered, before anything else is connected
//   prêt                          everything is running
//   statut {kind}[ {text}]        each status the engine reports
//   journal {line}                each line of the activity log
//   échec {error chain}           the session could not start (exit status 1)
//   fait {command}                a command read on standard input was applied
//   refusé {command}              a command it does not know
// Commands on standard input, one a line, as the window and the settings give them:
//   règle {rule|aucune} {path}    the item's own rule (cloud, local, excluded) or none
//   règle-par-défaut {rule}       the default rule (cloud or local)
//   exclusions [pattern…]         the exclusion patterns, separated by tabs (none: an empty list)
//   exclusions-par-défaut         the default patterns
//   pause | reprise               a manual pause, its end
//   synchroniser                  an immediate check of the remote side
// SIGTERM or SIGINT stops the engine and ends the process with status 0; so does the end of the
// test that started it, so that a test that crashed leaves no client running.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include "drive-core/api/api_client.h"
#include "drive-core/api/plain_loopback.h"
#include "drive-core/base/error.h"
#include "drive-core/drive/drive.h"
#include "drive-core/drive/session.h"
#include "drive-fs/engine_interface.h"
#include "drive-fs/engine_task.h"
#include "drive-fs/exclusions.h"
#include "drive-fs/sync_control.h"
#include "drive-fs/sync_provider.h"
#include "drive-sync/rule.h"
#include "drive-sync/state_db.h"
#include "platform/cloudfiles/guard_program.h"

namespace {

namespace fs = std::filesystem;
using namespace velto;

std::mutex output_mutex;

// Held while a command is applied; `session_open` turns false before the session is stopped,
// after which commands are refused.
std::mutex session_mutex;
bool session_open = true;  // guarded by session_mutex

// One line on standard output; line feeds inside become spaces, so one report is one line.
void say(std::string_view kind, std::string_view text = {}) {
  std::string line(kind);
  if (!text.empty()) {
    line += ' ';
    for (char c : text) line += (c == '\n' || c == '\r') ? ' ' : c;
  }
  line += '\n';
  std::lock_guard lock(output_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

struct StatusText {
  std::string operator()(const sync::status::Starting&) const { return "Starting"; }
  std::string operator()(const sync::status::UpToDate&) const { return "UpToDate"; }
  std::string operator()(const sync::status::Syncing& s) const {
    return s.detail.empty() ? "Syncing" : "Syncing " + s.detail;
  }
  std::string operator()(const sync::status::Offline& s) const { return "Offline " + s.reason; }
  std::string operator()(const sync::status::Error& s) const { return "Error " + s.message; }
  std::string operator()(const sync::status::Paused&) const { return "Paused"; }
};

struct Options {
  std::string server;
  std::string user;
  std::string password;
  fs::path root;
  fs::path db;
  fs::path temp;
  std::chrono::milliseconds quiet{200};
  std::chrono::milliseconds poll{1000};
};

std::optional<std::chrono::milliseconds> milliseconds(std::string_view text) {
  long long value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value <= 0) return std::nullopt;
  return std::chrono::milliseconds(value);
}

Result<Options> read_options(int argc, char** argv) {
  std::map<std::string, std::string, std::less<>> given;
  for (int i = 1; i + 1 < argc; i += 2) given[argv[i]] = argv[i + 1];
  if (argc % 2 == 0) return std::unexpected(Error("arguments impairs"));
  Options options;
  for (auto [name, target] :
       {std::pair{"--server", &options.server}, std::pair{"--user", &options.user},
        std::pair{"--password", &options.password}}) {
    auto found = given.find(name);
    if (found == given.end()) return std::unexpected(Error(std::string(name) + " manquant"));
    *target = found->second;
  }
  for (auto [name, target] : {std::pair{"--root", &options.root}, std::pair{"--db", &options.db},
                              std::pair{"--temp", &options.temp}}) {
    auto found = given.find(name);
    if (found == given.end()) return std::unexpected(Error(std::string(name) + " manquant"));
    *target = found->second;
  }
  for (auto [name, target] :
       {std::pair{"--quiet-ms", &options.quiet}, std::pair{"--poll-ms", &options.poll}}) {
    auto found = given.find(name);
    if (found == given.end()) continue;
    auto value = milliseconds(found->second);
    if (!value) return std::unexpected(Error(std::string(name) + " invalide"));
    *target = *value;
  }
  return options;
}

Result<sync::ActiveSession> start_session(const Options& options,
                                          std::shared_ptr<sync::SyncControl> control) {
  auto client = api::build_http_client({options.server});
  auto bundle = VELTO_TRY(drive::unlock_account(*client, options.user, options.password));
  std::shared_ptr<drive::Drive> drive =
      VELTO_TRY(drive::open_drive(client, options.user, std::move(bundle)));

  const fs::path root =
      VELTO_TRY(sync::register_sync_root(*drive, options.root, options.server + "/"));
  say("racine", root.native());
  auto inbox = sync::make_inbox();
  std::error_code ignored;
  fs::create_directories(options.db.parent_path(), ignored);
  fs::create_directories(options.temp, ignored);
  state::StateDb db = VELTO_TRY(state::open_state_db(options.db));
  auto provider = sync::new_sync_provider(
      {.root = root,
       .drive = drive,
       .db = std::move(db),
       .inbox = std::move(inbox.sender),
       .log_sink = [](const std::string& line) { say("journal", line); },
       .status_sink =
           [](sync::SyncStatus status) { say("statut", std::visit(StatusText{}, status)); },
       .control = std::move(control),
       .uploads = {.temporary_folder = options.temp}});

  sync::ActiveSession session;
  // As the program does: a kill of this process leaves its cloud-only files links.
  cloudfiles::ConnectOptions connect;
  connect.guard_program = cloudfiles::find_guard_program();
  session.connection = VELTO_TRY(sync::connect_sync_root(root, *provider, connect));
  session.watcher = VELTO_TRY(sync::start_file_watcher(root, provider->inbox()));
  session.engine = sync::spawn_sync_engine(
      provider, std::move(inbox.receiver),
      {.quiet_time = options.quiet, .active_cap = options.poll, .idle_interval = options.poll});
  session.provider = std::move(provider);
  return session;
}

std::vector<std::string> split_tabs(std::string_view text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\t', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) parts.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// Applies one command line; false when it is not one.
bool apply_command(std::string_view line, const sync::ActiveSession& session,
                   sync::SyncControl& control) {
  const std::size_t blank = line.find(' ');
  const std::string_view verb = line.substr(0, blank);
  const std::string_view rest = blank == std::string_view::npos ? "" : line.substr(blank + 1);
  if (verb == "règle") {
    const std::size_t split = rest.find(' ');
    if (split == std::string_view::npos) return false;
    const std::string_view rule_text = rest.substr(0, split);
    std::optional<state::Rule> rule = state::rule_from_text(rule_text);
    if (!rule && rule_text != "aucune") return false;
    sync::send_command(session, sync::command::SetRule{std::string(rest.substr(split + 1)), rule});
  } else if (verb == "règle-par-défaut") {
    std::optional<state::Rule> rule = state::rule_from_text(rest);
    if (rule != state::Rule::Cloud && rule != state::Rule::Local) return false;
    sync::send_command(session, sync::command::SetDefaultRule{*rule});
  } else if (verb == "exclusions") {
    control.set_exclusions(split_tabs(rest));
  } else if (verb == "exclusions-par-défaut" && rest.empty()) {
    std::vector<std::string> defaults;
    for (std::string_view pattern : sync::default_exclusions()) defaults.emplace_back(pattern);
    control.set_exclusions(defaults);
  } else if (verb == "pause" && rest.empty()) {
    control.apply_pause(sync::Pause::manual());
  } else if (verb == "reprise" && rest.empty()) {
    control.clear_pause();
  } else if (verb == "synchroniser" && rest.empty()) {
    sync::send_command(session, sync::command::SyncNow{});
  } else {
    return false;
  }
  return true;
}

// Reads commands on standard input until it ends. The thread is left running at the exit: a
// read of standard input cannot be interrupted portably, and the process ends anyway.
void read_commands(const sync::ActiveSession& session, sync::SyncControl& control) {
  std::string pending;
  char buffer[1024];
  for (;;) {
    const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    pending.append(buffer, static_cast<std::size_t>(got));
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (line.empty()) continue;
      std::lock_guard lock(session_mutex);
      say(session_open && apply_command(line, session, control) ? "fait" : "refusé", line);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Blocked here, before any thread starts, so that every thread inherits the mask and the
  // signals wait for `sigwait` below.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  // The harness's development service answers in plain http on loopback.
  velto::api::allow_plain_loopback(true);

  auto options = read_options(argc, argv);
  if (!options) {
    say("échec", options.error().chain_text());
    return 2;
  }
  std::shared_ptr<sync::SyncControl> control = sync::new_sync_control();
  auto session = start_session(*options, control);
  if (!session) {
    say("échec", session.error().chain_text());
    return 1;
  }
  say("prêt");
  std::thread(read_commands, std::cref(*session), std::ref(*control)).detach();
  int received = 0;
  sigwait(&stop_signals, &received);
  {
    std::lock_guard lock(session_mutex);
    session_open = false;
  }
  sync::stop_engine(std::move(*session));
  return 0;
}
