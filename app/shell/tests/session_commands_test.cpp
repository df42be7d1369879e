// The session's commands in the program's table: present only with the session's services,
// their arguments read as the window sends them, and their answers without a session.
#include "app/shell/session_commands.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/shell/program_commands.h"
#include "app/testing/manual_clock.h"
#include "app/testing/recording_app_handle.h"
#include "app/testing/scratch_environment.h"
#include "platform/credentials/testing/memory_credential_store.h"
#include "platform/webview/testing/recorded_call.h"

namespace velto::shell {
namespace {

using app::testing::RecordingAppHandle;
using app::testing::ScratchEnvironment;
using webview::Answer;
using webview::testing::error_answer;
using webview::testing::recorded_call;
using webview::testing::value_answer;

const std::vector<std::string> kSessionCommands = {"logout",           "list",     "set_rule",
                                                   "set_default_rule", "sync_now", "open_web"};

class SessionCommandTable : public ::testing::Test {
 protected:
  SessionCommandTable() {
    app::SessionServices services{
        .master_url = "http://127.0.0.1:9",
        .web_url = "https://web.test",
        .store = std::make_shared<credentials::testing::MemoryCredentialStore>(),
        .open_url = [this](std::string_view url) -> Result<void> {
          std::lock_guard lock(mutex_);
          opened_.emplace_back(url);
          return {};
        }};
    facilities_.session = std::make_shared<const app::SessionServices>(std::move(services));
    dispatcher_ = std::make_unique<CommandDispatcher>(program_commands(app_, facilities_));
  }

  Answer call(std::string name, nlohmann::json args) {
    auto recorded = recorded_call(std::move(name), std::move(args));
    EXPECT_TRUE(dispatcher_->dispatch_command(recorded.call));
    return recorded.answer->wait().value_or(error_answer("(no answer)"));
  }

  ScratchEnvironment environment_;
  std::shared_ptr<RecordingAppHandle> app_ = RecordingAppHandle::make();
  ShellFacilities facilities_;
  std::unique_ptr<CommandDispatcher> dispatcher_;
  std::mutex mutex_;
  std::vector<std::string> opened_;  // guarded by mutex_
};

TEST_F(SessionCommandTable, WithoutTheSessionsServicesTheirNamesAreNotFound) {
  ShellFacilities bare;
  CommandDispatcher dispatcher(program_commands(app_, bare));
  for (const std::string& name : kSessionCommands) {
    auto recorded = recorded_call(name, nlohmann::json::object());
    EXPECT_FALSE(dispatcher.dispatch_command(recorded.call)) << name;
  }
}

TEST_F(SessionCommandTable, ArgumentsThatDoNotReadRunNothing) {
  struct Case {
    std::string name;
    nlohmann::json args;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"list", nlohmann::json::object(),
       "invalid args `path` for command `list`: command list missing required key path"},
      {"list",
       {{"path", nullptr}},
       "invalid args `path` for command `list`: invalid type: null, expected a string"},
      {"set_rule",
       {{"rule", "local"}},
       "invalid args `path` for command `set_rule`: command set_rule missing required key path"},
      {"set_rule",
       {{"path", "a"}, {"rule", 5}},
       "invalid args `rule` for command `set_rule`: invalid type: an integer, expected a string "
       "or null"},
      {"set_default_rule",
       {{"rule", nullptr}},
       "invalid args `rule` for command `set_default_rule`: invalid type: null, expected a "
       "string"},
      {"logout", nlohmann::json::array(), "invalid args for command `logout`: expected an object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.args.dump());
    EXPECT_EQ(call(c.name, c.args), error_answer(c.answer));
  }
  EXPECT_TRUE(app_->state()->logs.copy().empty());
}

TEST_F(SessionCommandTable, WithoutASessionEachAnswersAsItsBodySays) {
  EXPECT_EQ(call("list", {{"path", ""}}), error_answer("Non connecté"));
  EXPECT_EQ(call("set_rule", {{"path", "a\\b"}}), error_answer("Non connecté"));
  EXPECT_EQ(call("set_rule", {{"path", "a"}, {"rule", nullptr}}), error_answer("Non connecté"));
  EXPECT_EQ(call("set_default_rule", {{"rule", "excluded"}}), error_answer("Règle invalide"));
  EXPECT_EQ(call("set_default_rule", {{"rule", "local"}}), error_answer("Non connecté"));
  EXPECT_EQ(call("sync_now", nlohmann::json::object()), value_answer(nullptr));
  EXPECT_EQ(call("open_web", {{"ignored", true}}), value_answer(nullptr));
  {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(opened_, std::vector<std::string>{"https://web.test/"});
  }
  EXPECT_EQ(call("logout", nlohmann::json::object()), value_answer(nullptr));
  std::deque<std::string> logs = app_->state()->logs.copy();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_TRUE(logs[0].ends_with(" déconnecté")) << logs[0];
}

}  // namespace
}  // namespace velto::shell
