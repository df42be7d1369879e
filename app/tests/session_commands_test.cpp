// The session's window commands and the tray's sync task, on a session whose engine inbox the
// test reads: what each sends, and what each answers without a session.
#include "app/session_commands.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "drive-sync/remote_listing.h"
#include "session_commands_fixture.h"

namespace velto::app::testing {
namespace {

using state::Rule;
using sync::SyncCommand;
namespace command = sync::command;

using SessionCommands = SessionCommandsTest;

// Gives a success a text of its own, so that comparing it with an expected error fails readably
// instead of asking a successful result for its error.
std::string error_text(const Result<void>& result) {
  return result ? "(success)" : result.error().chain_text();
}

TEST_F(SessionCommands, WithoutASessionTheAnswersAreThePartsTexts) {
  auto listed = list_command(state(), "");
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().chain_text(), "Non connecté");
  EXPECT_EQ(error_text(set_rule_command(state(), "a", "local")), "Non connecté");
  EXPECT_EQ(error_text(set_default_rule_command(state(), "local")), "Non connecté");
  EXPECT_EQ(error_text(set_default_rule_command(state(), "cloud")), "Non connecté");
  // The default rule is checked before the slot is looked at.
  for (std::string_view rule : {"excluded", "Local", "", "inherit"}) {
    SCOPED_TRACE(rule);
    EXPECT_EQ(error_text(set_default_rule_command(state(), rule)), "Règle invalide");
  }
  // These calls return nothing to compare. The empty log and the change count of 0 at the end of
  // the test show that they passed silently.
  sync_now_command(state());
  request_sync(state());
  tray_sync_task()(app(), {});
  // Both web callers open the home page.
  open_web_command(app(), services());
  tray_web_task(std::make_shared<const SessionServices>(services()))(app(), {});
  EXPECT_EQ(opened_urls(), (std::vector<std::string>{"https://web.test/", "https://web.test/"}));
  EXPECT_TRUE(log_messages().empty());
  EXPECT_EQ(app().changed(), 0u);
}

TEST_F(SessionCommands, RulesGoToTheEngineWithThePathUnchanged) {
  put_session();
  struct Case {
    std::optional<std::string> text;
    std::optional<Rule> sent;
  };
  // A folder's rule is never refused here: null, "inherit" and "LOCAL" all go out as no rule. The
  // match is on the exact case, so "local" sends `Rule::Local` while "LOCAL" sends none.
  const std::vector<Case> cases = {
      {"local", Rule::Local},       {"cloud", Rule::Cloud},    {"excluded", Rule::Excluded},
      {std::nullopt, std::nullopt}, {"inherit", std::nullopt}, {"LOCAL", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.value_or("null"));
    ASSERT_TRUE(set_rule_command(state(), "Photos\\Été 2024", c.text));
    // `received()` empties the inbox, so each round compares with its own command alone. The
    // backslash and the accented letter of the path must arrive as they were given.
    EXPECT_EQ(received(), (std::vector<SyncCommand>{command::SetRule{"Photos\\Été 2024", c.sent}}));
  }
  ASSERT_TRUE(set_default_rule_command(state(), "local"));
  ASSERT_TRUE(set_default_rule_command(state(), "cloud"));
  // "excluded" is a rule for a path but not for the default. The refusal comes before anything is
  // sent, hence exactly two commands below.
  EXPECT_EQ(error_text(set_default_rule_command(state(), "excluded")), "Règle invalide");
  EXPECT_EQ(received(), (std::vector<SyncCommand>{command::SetDefaultRule{Rule::Local},
                                                  command::SetDefaultRule{Rule::Cloud}}));
}

TEST_F(SessionCommands, SyncRequestsFromTheWindowAndTheTrayReachTheEngine) {
  put_session();
  sync_now_command(state());
  tray_sync_task()(app(), {});
  EXPECT_EQ(received(), (std::vector<SyncCommand>{command::SyncNow{}, command::SyncNow{}}));
  // An engine that is gone drops the request without an error.
  inbox_.reset();
  sync_now_command(state());
  EXPECT_TRUE(log_messages().empty());
}

TEST_F(SessionCommands, TheListingIsAnArrayOfEntriesWithByteOrderedKeys) {
  put_session();
  // Before the engine's first listing even the root is unknown.
  auto before = list_command(state(), "");
  ASSERT_FALSE(before);
  // The message is the path followed by " inconnu"; the root's path is empty, so the text starts
  // with the space.
  EXPECT_EQ(before.error().chain_text(), " inconnu");

  const std::string root = drive()->root_folder_id();
  state::RemoteListing listing;
  // The files are given as b.txt then A.txt, so that the order of the answer has to come from
  // sorting and not from the listing.
  listing.folders = {{.id = root, .name = "", .parent_id = std::nullopt, .created_at = 1},
                     {.id = "photos", .name = "Photos", .parent_id = root, .created_at = 1}};
  listing.files = {{.id = "b", .folder_id = root, .name = "b.txt", .size = 3, .created_at = 1},
                   {.id = "a", .folder_id = root, .name = "A.txt", .size = 5, .created_at = 1}};
  // No engine runs in this fixture, so the test hands the provider the listing itself.
  ASSERT_TRUE(session_provider(state())->apply_full_listing(listing));

  auto listed = list_command(state(), "");
  ASSERT_TRUE(listed) << listed.error().chain_text();
  // The folder comes before the files, even though "A.txt" sorts before "Photos" by name; the
  // files then follow by name. Within an entry the keys are in byte order, from "availability" to
  // "size". An entry without a rule shows null, and its effective rule is then "cloud".
  EXPECT_EQ(listed->dump(),
            R"([{"availability":"local","effective":"cloud","is_folder":true,"name":"Photos",)"
            R"("rule":null,"size":0},)"
            R"({"availability":"cloud","effective":"cloud","is_folder":false,"name":"A.txt",)"
            R"("rule":null,"size":5},)"
            R"({"availability":"cloud","effective":"cloud","is_folder":false,"name":"b.txt",)"
            R"("rule":null,"size":3}])");
  // A known folder with nothing in it is a success with an empty array; only a path absent from
  // the listing is an error.
  auto empty = list_command(state(), "Photos");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->dump(), "[]");
  auto unknown = list_command(state(), "Photos\\Vacances");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().chain_text(), "Photos\\Vacances inconnu");
}

TEST_F(SessionCommands, AStoppedWaitForTheSlotCountsAsNoSession) {
  put_session();
  // Holding the slot makes the commands below wait for it. Their token is stopped beforehand, so
  // the wait gives up at once instead of blocking the test on its own guard.
  auto held = lock_session(state());
  std::stop_source stop;
  stop.request_stop();
  auto listed = list_command(state(), "", stop.get_token());
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().chain_text(), "Non connecté");
  EXPECT_EQ(error_text(set_rule_command(state(), "a", "local", stop.get_token())), "Non connecté");
  request_sync(state(), stop.get_token());
  // The session was in the slot all along, so the empty inbox shows that neither the rule nor the
  // sync request got past the wait.
  held.reset();
  EXPECT_TRUE(received().empty());
}

}  // namespace
}  // namespace velto::app::testing
