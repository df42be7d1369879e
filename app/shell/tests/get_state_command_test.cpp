// The window's snapshot, as get_state answers it.
#include "app/shell/get_state_command.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/config/program_version.h"
#include "app/folders.h"
#include "app/testing/manual_clock.h"
#include "app/testing/recording_app_handle.h"
#include "app/testing/scratch_environment.h"
#include "app/window_records.h"
#include "drive-fs/exclusions.h"
#include "platform/webview/testing/recorded_call.h"

namespace velto::shell {
namespace {

using app::testing::ManualClock;
using app::testing::RecordingAppHandle;
using app::testing::ScratchEnvironment;

// Lists go through the JSON library so that the quoting and escaping in the expected text match
// those of the answer.
std::string json_list(const std::vector<std::string>& texts) {
  return nlohmann::json(texts).dump();
}

class GetStateTest : public ::testing::Test {
 protected:
  // Comes before any application is made, since the default root is expected under this
  // environment's home.
  ScratchEnvironment environment_;
  // Time moves only when a test advances it. The pause below ends at 1'700'000'060, 60 seconds
  // after this start.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(1'700'000'000);
};

// The whole text is compared, so the order of the members and the form of the numbers, such as
// 0.0, are fixed along with the values.
TEST_F(GetStateTest, AFreshStartAnswersExactlyThis) {
  auto app = RecordingAppHandle::make({}, clock_);
  CommandDispatcher dispatcher({get_state_spec(app)});
  auto recorded = webview::testing::recorded_call("get_state", nlohmann::json::object());
  ASSERT_TRUE(dispatcher.dispatch_command(recorded.call));
  std::optional<webview::Answer> answer = recorded.answer->wait();
  ASSERT_TRUE(answer.has_value());
  const std::vector<std::string> defaults(sync::default_exclusions().begin(),
                                          sync::default_exclusions().end());
  // The expected text is built from this same list and would follow any change to it; the fixed
  // size is what notices an added or removed pattern.
  ASSERT_EQ(defaults.size(), 32u);
  EXPECT_EQ(answer->kind, webview::Answer::Kind::Value);
  EXPECT_EQ(
      answer->text,
      R"({"logged_in":false,"username":null,"root":)" +
          nlohmann::json((environment_.home() / "Velto-Drive").string()).dump() +
          R"(,"default_rule":"cloud","status":"","status_kind":"","logs":[],"supported":true,)"
          R"("version":"0.2.1","paused":null,"transfers":[],"up_rate":0.0,"down_rate":0.0,)"
          R"("account":null,"exclusions":)" +
          json_list(defaults) + R"(,"default_exclusions":)" + json_list(defaults) +
          R"(,"update":""})");
  // The version is written out in the text above. This line shows at once whether a mismatch there
  // comes from a changed version.
  EXPECT_EQ(config::kProgramVersion, "0.2.1");
}

TEST_F(GetStateTest, ShowsTheNewest200LinesNewestFirst) {
  auto app = RecordingAppHandle::make({}, clock_);
  {
    // The lock ends with this block. The command reads the same log, and would otherwise ask for
    // it while this thread still holds it.
    auto logs = app->state()->logs.lock();
    for (int i = 1; i <= 300; ++i) logs->push_back("ligne " + std::to_string(i));
  }
  app::UiState ui = get_state_command(*app->state());
  ASSERT_EQ(ui.logs.size(), 200u);
  EXPECT_EQ(ui.logs.front(), "ligne 300");
  EXPECT_EQ(ui.logs.back(), "ligne 101");
  // Only the answer is cut to 200 lines; reading the state does not trim the log.
  EXPECT_EQ(app->state()->logs.lock()->size(), 300u);
}

// The end itself no longer belongs to the pause: after 60 seconds the clock stands exactly at
// 1'700'000'060, and the pause reads as none.
TEST_F(GetStateTest, AnEndedPauseReadsAsNoneAndIsCleared) {
  app::Config config;
  config.pause = sync::Pause::until_time(1'700'000'060);
  auto app = RecordingAppHandle::make(config, clock_);
  EXPECT_EQ(get_state_command(*app->state()).paused, sync::Pause::until_time(1'700'000'060));
  clock_->advance(std::chrono::seconds(60));
  EXPECT_EQ(get_state_command(*app->state()).paused, std::nullopt);
  // Asking for the state also has an effect: the ended pause is gone from the control, not merely
  // hidden in the answer.
  EXPECT_FALSE(app->state()->control->is_paused());
}

TEST_F(GetStateTest, CopiesEachValueFromTheState) {
  // The byte FF never occurs in valid UTF-8, but a Linux file name may contain it.
  const std::filesystem::path root = environment_.root() / std::string("dossier \xff");
  app::Config config;
  config.username = "demo";
  config.root = root;
  config.exclusions = std::vector<std::string>{"*.tmp"};
  auto app = RecordingAppHandle::make(config, clock_);
  app::AppState& state = *app->state();
  state.status.replace({.kind = "syncing", .text = "Synchronisation…"});
  state.rates.replace({.up = 1536.0, .down = 0.5});
  state.update.replace("Version 0.3.0 disponible");
  app::UiState ui = get_state_command(state);
  EXPECT_EQ(ui.username, "demo");
  EXPECT_EQ(ui.status, "Synchronisation…");
  EXPECT_EQ(ui.status_kind, "syncing");
  EXPECT_EQ(ui.up_rate, 1536.0);
  EXPECT_EQ(ui.down_rate, 0.5);
  EXPECT_EQ(ui.exclusions, std::vector<std::string>{"*.tmp"});
  // The user's own list replaces the exclusions in force, while the defaults are still reported in
  // full beside it.
  EXPECT_EQ(ui.default_exclusions.size(), 32u);
  EXPECT_EQ(ui.update, "Version 0.3.0 disponible");
  // A stored user name alone does not count as being logged in.
  EXPECT_FALSE(ui.logged_in);
  EXPECT_EQ(ui.default_rule, state::Rule::Cloud);
  // A root that is not UTF-8 reaches the page with a replacement character.
  const std::string text = app::serialize_ui_state(ui);
  // EF BF BD is the UTF-8 form of U+FFFD, put in place of the single byte FF, because JSON text
  // has to be valid UTF-8.
  EXPECT_NE(text.find("dossier \xef\xbf\xbd"), std::string::npos) << text;
}

}  // namespace
}  // namespace velto::shell
