/*
 * Checks the decision taken for each call from a page: whether it is admitted, by which route, and
 * on the strength of which records. decide_call receives a grant and a call made of a key, a
 * window label, a web-view label and an origin. Keys that begin with "plugin:" belong to the shell
 * and need a matching record; other keys are the program's own commands and pass unchecked from a
 * local page unless the grant says otherwise. The tests use the main window's real grant and a
 * small hand-made one for the cases the real one does not contain. An admitted call points back
 * into its grant, so the grant has to outlive the decision.
 */
#include "app/config/command_authority.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "app/config/command_allow_list.h"
#include "app/config/permission_catalogue.h"

namespace velto::config {
namespace {

using ::testing::ElementsAre;

// The two label lists are alternatives: a matching window or a matching web view is enough.
// Leaving out the web views therefore ties an allowed record to its window patterns alone.
GrantedCommand record(CallContext context, std::vector<std::string> windows,
                      std::vector<std::string> webviews = {}) {
  return {.context = std::move(context),
          .windows = std::move(windows),
          .webviews = std::move(webviews)};
}

// A grant of our own with what the window's grant lacks: denied records, remote pages, label
// wildcards, web-view labels, a program command with a record.
CommandAllowList hand_made_grant() {
  const CallContext local = CallContext::local();
  const CallContext ours = CallContext::remote("https://app.example/*");
  CommandAllowList grant;
  grant.allowed_commands["plugin:x|shared"] = {record(local, {"main"})};
  // Denies local calls without naming a label. Denied records apply whatever the labels, so the
  // empty list still refuses the call that the allowed record would admit.
  grant.denied_commands["plugin:x|shared"] = {record(local, {})};
  grant.allowed_commands["plugin:x|remote"] = {record(ours, {"main"})};
  grant.denied_commands["plugin:x|remote"] = {record(CallContext::remote("*/admin*"), {})};
  grant.allowed_commands["plugin:x|any_window"] = {record(local, {"*"})};
  grant.allowed_commands["plugin:x|by_webview"] = {record(local, {}, {"side-*"})};
  // The order matters for the record checks. A local call from "main" matches the first and third
  // records, a remote one from "other" matches the second alone, and a local one from "other"
  // matches none.
  grant.allowed_commands["plugin:x|two"] = {record(local, {"main"}), record(ours, {"*"}),
                                            record(local, {"m*"})};
  // A key without the "plugin:" prefix, granted to remote pages; a local page needs no such record
  // while checks_own_commands is off.
  grant.allowed_commands["get_state"] = {record(ours, {"main"})};
  return grant;
}

// Kept for the whole run, because the decision table stores its address and granted_shell_keys
// returns views of its keys.
const CommandAllowList& main_grant() {
  static const CommandAllowList grant = main_window_grant(build_permission_catalogue());
  return grant;
}

// Refused stands for an error result; the other two stand for an admitted call and its route.
enum class Expect { Program, Shell, Refused };

TEST(DecideCall, DecisionTable) {
  const CommandAllowList own = hand_made_grant();
  const CallOrigin local = CallOrigin::local();
  const CallOrigin web = CallOrigin::remote("https://app.example/page");
  const CallOrigin admin = CallOrigin::remote("https://app.example/admin");
  const CallOrigin elsewhere = CallOrigin::remote("https://elsewhere.example/");
  struct Case {
    const CommandAllowList* grant;
    std::string_view key;
    std::string_view window;
    std::string_view webview;
    // A reference, so the origins are named locals declared before the table; a temporary written
    // in a row would be gone before the loop reads it.
    const CallOrigin& origin;
    Expect expect;
    // One record is the usual case. Rows for unchecked program commands give 0, because they are
    // admitted without looking at the grant.
    std::size_t records = 1;
  };
  const CommandAllowList* main = &main_grant();
  // Of two near-identical keys, "plugin:app|version " keeps the prefix and is refused as an
  // unknown shell key, while " plugin:app|version" loses it to the leading space and goes to the
  // dispatcher as a program command.
  const Case cases[] = {
      // The window's grant: what the page uses, and what stays refused although defined.
      {main, "plugin:event|listen", "main", "main", local, Expect::Shell},
      {main, "plugin:opener|open_url", "main", "main", local, Expect::Shell},
      {main, "plugin:window|title", "main", "main", local,
       Expect::Shell},  // no handler: the shell's
      {main, "plugin:app|version", "main", "main", local, Expect::Shell},
      {main, "plugin:app|Version", "main", "main", local, Expect::Refused},
      {main, "plugin:app|version ", "main", "main", local, Expect::Refused},
      {main, "plugin:dialog|save", "main", "main", local, Expect::Refused},
      {main, "plugin:dialog|message", "main", "main", local, Expect::Refused},
      {main, "plugin:opener|open_path", "main", "main", local, Expect::Refused},
      {main, "plugin:app|exit", "main", "main", local, Expect::Refused},
      {main, "plugin:updater|check", "main", "main", local, Expect::Refused},
      {main, "plugin:updater|download", "main", "main", local, Expect::Refused},
      {main, "plugin:updater|install", "main", "main", local, Expect::Refused},
      {main, "plugin:updater|download_and_install", "main", "main", local, Expect::Refused},
      {main, "plugin:window|close", "main", "main", local, Expect::Refused},
      {main, "plugin:", "main", "main", local, Expect::Refused},
      // Another window, even with a web view labelled "main": the grant names no web view.
      {main, "plugin:event|listen", "other", "main", local, Expect::Refused},
      {main, "plugin:event|listen", "mai", "main", local, Expect::Refused},
      // A page that is not ours: nothing, our own commands included.
      {main, "plugin:event|listen", "main", "main", web, Expect::Refused},
      {main, "get_state", "main", "main", web, Expect::Refused},
      // Our own commands from our own page reach the dispatcher unconsulted, served or not.
      {main, "get_state", "main", "main", local, Expect::Program, 0},
      {main, "no_such_command", "other", "other", local, Expect::Program, 0},
      // Without the exact prefix a key is a bare name: the dispatcher answers that it has none.
      {main, " plugin:app|version", "main", "main", local, Expect::Program, 0},
      {main, "Plugin:app|version", "main", "main", local, Expect::Program, 0},
      // Deny wins over allow whatever the labels; a denied record of another context does not.
      {&own, "plugin:x|shared", "main", "main", local, Expect::Refused},
      {&own, "plugin:x|remote", "main", "main", web, Expect::Shell},
      {&own, "plugin:x|remote", "main", "main", admin, Expect::Refused},
      {&own, "plugin:x|remote", "main", "main", elsewhere, Expect::Refused},
      {&own, "plugin:x|remote", "main", "main", local, Expect::Refused},
      // Label patterns: a wildcard window, a web-view label alone.
      {&own, "plugin:x|any_window", "other", "other", local, Expect::Shell},
      {&own, "plugin:x|any_window", "", "", local, Expect::Shell},
      {&own, "plugin:x|by_webview", "other", "side-1", local, Expect::Shell},
      {&own, "plugin:x|by_webview", "side-1", "main", local, Expect::Refused},
      // Every matching record is answered, in the grant's order.
      {&own, "plugin:x|two", "main", "main", local, Expect::Shell, 2},
      {&own, "plugin:x|two", "other", "other", web, Expect::Shell, 1},
      {&own, "plugin:x|two", "other", "other", local, Expect::Refused},
      // A program command from another page needs a record.
      {&own, "get_state", "main", "main", web, Expect::Program, 1},
      {&own, "get_state", "other", "main", web, Expect::Refused},
      {&own, "login", "main", "main", web, Expect::Refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << (c.grant == main ? "main " : "own ") << '"' << c.key << "\" " << c.window << "/"
                 << c.webview << " " << c.origin.remote_url.value_or("local"));
    const Result<AdmittedCall> decision = decide_call(
        *c.grant,
        {.key = c.key, .window_label = c.window, .webview_label = c.webview, .origin = c.origin});
    // The same text is expected for each refusal, whether a denied record matched or no allowed
    // one did. The loop then moves on, since a refused decision has no route or records to read.
    if (c.expect == Expect::Refused) {
      ASSERT_FALSE(decision.has_value());
      EXPECT_EQ(decision.error().message(),
                "Command " + std::string(c.key) + " not allowed by ACL");
      continue;
    }
    ASSERT_TRUE(decision.has_value()) << decision.error().message();
    EXPECT_EQ(decision->route,
              c.expect == Expect::Shell ? CallRoute::ShellCommand : CallRoute::ProgramCommand);
    EXPECT_EQ(decision->records.size(), c.records);
  }
}

TEST(DecideCall, AdmittingRecordsAreTheGrantsOwnInItsOrder) {
  const CommandAllowList own = hand_made_grant();
  const Result<AdmittedCall> decision = decide_call(own, {.key = "plugin:x|two",
                                                          .window_label = "main",
                                                          .webview_label = "main",
                                                          .origin = CallOrigin::local()});
  ASSERT_TRUE(decision.has_value());
  const std::vector<GrantedCommand>& records = own.allowed_commands.at("plugin:x|two");
  // Compares addresses: the decision refers to the grant's own records instead of copying them, so
  // changing or destroying the grant leaves these pointers dangling. Index 1 is skipped because it
  // covers remote pages only.
  EXPECT_THAT(decision->records, ElementsAre(&records[0], &records[2]));
}

TEST(DecideCall, OwnCommandsAreCheckedWhenTheGrantSaysSo) {
  CommandAllowList grant = hand_made_grant();
  grant.checks_own_commands = true;
  // The hand-made grant gives get_state to remote pages only, so with checking switched on a local
  // call needs this second record. No record is added for login, which is refused here although
  // the flag's default would let it through.
  grant.allowed_commands["get_state"].push_back(record(CallContext::local(), {"main"}));
  const auto decide = [&](std::string_view key) {
    return decide_call(grant, {.key = key,
                               .window_label = "main",
                               .webview_label = "main",
                               .origin = CallOrigin::local()});
  };
  ASSERT_TRUE(decide("get_state").has_value());
  EXPECT_EQ(decide("get_state")->route, CallRoute::ProgramCommand);
  ASSERT_FALSE(decide("login").has_value());
  EXPECT_EQ(decide("login").error().message(), "Command login not allowed by ACL");
}

TEST(DecideCall, GrantedShellKeysAndTheNotFoundText) {
  const std::vector<std::string_view> keys = granted_shell_keys(main_grant());
  EXPECT_EQ(keys.size(), 98u);
  EXPECT_EQ(keys.front(), "plugin:app|bundle_type");
  // Denied records are not weighed: "plugin:x|shared" is listed although local calls to it are
  // refused. get_state is left out because it lacks the prefix.
  EXPECT_THAT(granted_shell_keys(hand_made_grant()),
              ElementsAre("plugin:x|any_window", "plugin:x|by_webview", "plugin:x|remote",
                          "plugin:x|shared", "plugin:x|two"));
  // Worded differently from a refusal: this is the answer for a command that has no handler, not
  // for one the grant withholds.
  EXPECT_EQ(command_not_found("plugin:window|title").message(),
            "Command plugin:window|title not found");
}

}  // namespace
}  // namespace velto::config
