// The decision on a call from the window's page, over "{key}\n{window}\n{web view}\n{page}" (an
// empty page: the program's own; else the page's address), against the window's grant and a
// grant with what it lacks (denied records, remote pages, label wildcards). A call is admitted
// only by records of its own key whose page and label patterns match, never when a denied
// record of the key matches its page; every matching record is answered; a refusal names the
// key. The wildcard matcher agrees with a reference matcher.
#include <string>
#include <vector>

#include "app/config/command_allow_list.h"
#include "app/config/command_authority.h"
#include "app/config/permission_catalogue.h"
#include "drive-core/base/fatal.h"
#include "fuzz/fuzz_target.h"
#include "platform/desktop/wildcard_match.h"

using velto::check_invariant;
namespace config = velto::config;

namespace {

// Each comparison made for the expected answer also tests the matcher: its result is checked
// against the reference before it is returned, so a disagreement stops the run here and not later
// as a wrong decision.
bool matches(std::string_view pattern, std::string_view text) {
  const bool matched = velto::desktop::wildcard_match(pattern, text);
  check_invariant(matched == velto::fuzz::reference_wildcard_match(pattern, text),
                  "motif lu autrement que sa référence");
  return matched;
}

bool page_matches(const config::CallContext& context, const config::CallOrigin& origin) {
  if (context.kind == config::CallContext::Kind::Local) return !origin.remote_url;
  return origin.remote_url && matches(context.url_pattern, *origin.remote_url);
}

// The page must match first, then a single window or web view label is enough. Empty label lists
// match nothing, so a record with neither can admit no call.
bool admits(const config::GrantedCommand& record, const config::CallRequest& request) {
  if (!page_matches(record.context, request.origin)) return false;
  for (const auto& window : record.windows) {
    if (matches(window, request.window_label)) return true;
  }
  for (const auto& webview : record.webviews) {
    if (matches(webview, request.webview_label)) return true;
  }
  return false;
}

config::GrantedCommand record(config::CallContext context, std::vector<std::string> windows,
                              std::vector<std::string> webviews = {}) {
  return {.context = std::move(context),
          .windows = std::move(windows),
          .webviews = std::move(webviews)};
}

const config::CommandAllowList& hand_made_grant() {
  static const config::CommandAllowList grant = [] {
    const auto local = config::CallContext::local();
    const auto ours = config::CallContext::remote("https://app.example/*");
    config::CommandAllowList g;
    g.allowed_commands["plugin:x|shared"] = {record(local, {"main"})};
    // This record has no labels, yet it refuses each call from the program's own page, since
    // denial looks at the page alone: "main" is allowed just above and refused all the same.
    g.denied_commands["plugin:x|shared"] = {record(local, {})};
    g.allowed_commands["plugin:x|remote"] = {record(ours, {"main"})};
    g.denied_commands["plugin:x|remote"] = {record(config::CallContext::remote("*/admin*"), {})};
    g.allowed_commands["plugin:x|any_window"] = {record(local, {"*"})};
    g.allowed_commands["plugin:x|by_webview"] = {record(local, {}, {"side-*"})};
    g.allowed_commands["plugin:x|two"] = {record(local, {"main"}), record(ours, {"*"}),
                                          record(local, {"m*n"})};
    g.allowed_commands["get_state"] = {record(ours, {"main"})};
    // Without this flag "get_state" from the program's own page would pass with its records
    // unread; with it, that call is refused, as its one record is for a remote page.
    g.checks_own_commands = true;
    return g;
  }();
  return grant;
}

const config::CommandAllowList& window_grant() {
  static const config::CommandAllowList grant =
      config::main_window_grant(config::build_permission_catalogue());
  return grant;
}

void check_decision(const config::CommandAllowList& grant, const config::CallRequest& request) {
  const auto decision = config::decide_call(grant, request);
  const bool shell = request.key.starts_with("plugin:");
  const auto allowed = grant.allowed_commands.find(request.key);
  const auto denied = grant.denied_commands.find(request.key);
  bool refused_by_deny = false;
  if (denied != grant.denied_commands.end()) {
    for (const auto& r : denied->second) refused_by_deny |= page_matches(r.context, request.origin);
  }
  // Holds addresses inside the grant, in the order of its allowed list, so the last check asks for
  // the same record objects in the same order. Both grants are static, which keeps the addresses
  // valid.
  std::vector<const config::GrantedCommand*> expected;
  if (allowed != grant.allowed_commands.end()) {
    for (const auto& r : allowed->second) {
      if (admits(r, request)) expected.push_back(&r);
    }
  }
  // This case has to leave before the refusal test: a program command with no record has an empty
  // expected list, which would be taken there for a refusal, whereas here the call must be
  // admitted with no records.
  const bool unconsulted = !shell && !request.origin.remote_url && !grant.checks_own_commands;
  if (unconsulted) {
    check_invariant(decision && decision->records.empty() &&
                        decision->route == config::CallRoute::ProgramCommand,
                    "commande du programme consultée");
    return;
  }
  if (refused_by_deny || expected.empty()) {
    check_invariant(!decision && decision.error().message() ==
                                     "Command " + std::string(request.key) + " not allowed by ACL",
                    "appel admis sans enregistrement qui l'admette");
    return;
  }
  check_invariant(decision.has_value(), "appel refusé qu'un enregistrement admet");
  check_invariant(decision->route ==
                      (shell ? config::CallRoute::ShellCommand : config::CallRoute::ProgramCommand),
                  "route de l'appel");
  check_invariant(decision->records == expected, "enregistrements qui admettent l'appel");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto fields = velto::fuzz::split_fields(velto::fuzz::input_text(data, size), '\n', 4);
  config::CallRequest request{
      .key = fields[0], .window_label = fields[1], .webview_label = fields[2]};
  if (!fields[3].empty()) request.origin = config::CallOrigin::remote(std::string(fields[3]));
  check_decision(window_grant(), request);
  check_decision(hand_made_grant(), request);
  return 0;
}

void velto::fuzz::write_seeds(Seeds& seeds) {
  // Seeds for the program's own page end with a line feed, which leaves the fourth field empty.
  const std::pair<std::string, std::string> calls[] = {
      {"listen", "plugin:event|listen\nmain\nmain\n"},
      {"open-url", "plugin:opener|open_url\nmain\nmain\n"},
      {"refused-key", "plugin:app|exit\nmain\nmain\n"},
      {"other-window", "plugin:event|listen\nother\nmain\n"},
      {"remote-page", "plugin:event|listen\nmain\nmain\nhttps://elsewhere.example/"},
      {"own-command", "get_state\nmain\nmain\n"},
      {"own-command-remote", "get_state\nmain\nmain\nhttps://app.example/page"},
      {"deny-wins", "plugin:x|shared\nmain\nmain\n"},
      {"remote-admin", "plugin:x|remote\nmain\nmain\nhttps://app.example/admin"},
      {"remote-ok", "plugin:x|remote\nmain\nmain\nhttps://app.example/page"},
      {"by-webview", "plugin:x|by_webview\nother\nside-1\n"},
      {"two-records", "plugin:x|two\nmain\nmain\n"},
      {"label-stars", "plugin:x|two\nmaaain\nx\n"},
  };
  for (const auto& [name, text] : calls) seeds.add(name, text);
}
