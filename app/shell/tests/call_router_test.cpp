// Every call is decided by the window's grant first; then it reaches the dispatcher, a shell
// handler, or nothing.
#include "app/shell/call_router.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/config/command_allow_list.h"
#include "app/config/permission_catalogue.h"
#include "app/shell/event_handlers.h"
#include "platform/webview/event_registry.h"
#include "platform/webview/testing/recorded_call.h"

namespace velto::shell {
namespace {

using ::testing::ElementsAre;
using webview::testing::error_answer;
using webview::testing::recorded_call;
using webview::testing::value_answer;

// The tests run against the grant the catalogue gives the main window, built on first use and then
// shared.
const config::CommandAllowList& grant() {
  static const config::CommandAllowList built =
      config::main_window_grant(config::build_permission_catalogue());
  return built;
}

// Puts a router over one dispatcher command and one shell handler, which both note their name in
// ran_, plus the event handlers. An empty ran_ so proves that a refused call reached neither of
// the two.
class CallRouterTest : public ::testing::Test {
 protected:
  CallRouterTest()
      : dispatcher_({{.name = "get_state",
                      .runs = CommandRuns::MainThread,
                      .body = [this](const CommandArgs&) -> Result<CommandAnswer> {
                        ran_.push_back("get_state");
                        return "state";
                      }}}),
        router_(grant(), dispatcher_, event_handlers(events_)) {
    router_.set_handler("plugin:autostart|is_enabled",
                        [this](webview::Call call, const config::AdmittedCall& admitted) {
                          ran_.push_back("is_enabled");
                          EXPECT_EQ(admitted.records.size(), 1u);
                          std::move(call.reply).resolve(false);
                        });
  }

  // Routes one call, from our own page unless a test names another. The answer must be there when
  // route() returns; if not, the check fails and an error answer is returned, so an empty optional
  // is not read.
  webview::Answer route(std::string key, nlohmann::json args,
                        std::string page = "velto://localhost/index.html") {
    auto recorded = recorded_call(std::move(key), std::move(args), std::move(page));
    router_.route(std::move(recorded.call));
    std::optional<webview::Answer> answer = recorded.answer->get();
    EXPECT_TRUE(answer.has_value());
    return answer.value_or(error_answer("(no answer)"));
  }

  // Order matters: members are built top down, and the router is given dispatcher_ and the
  // handlers over events_, so both come before it and are destroyed after it.
  webview::EventRegistry events_;
  std::vector<std::string> ran_;
  CommandDispatcher dispatcher_;
  CallRouter router_;
};

TEST_F(CallRouterTest, OurPageReachesCommandsAndGrantedHandlers) {
  EXPECT_EQ(route("get_state", nlohmann::json::object()), value_answer("state"));
  EXPECT_EQ(route("plugin:autostart|is_enabled", nlohmann::json::object()), value_answer(false));
  EXPECT_THAT(ran_, ElementsAre("get_state", "is_enabled"));
}

TEST_F(CallRouterTest, WhatNothingServesIsNotFound) {
  // These pass the grant and then find nothing to serve them: "get-state" is not taken for
  // get_state, and "plugin:window|title" is granted but has no handler here.
  for (const char* key : {"Pause", "get-state", "", "nope", "plugin:window|title"}) {
    EXPECT_EQ(route(key, nlohmann::json::object()),
              error_answer(std::string("Command ") + key + " not found"));
  }
  EXPECT_TRUE(ran_.empty());
}

TEST_F(CallRouterTest, KeysOutsideTheGrantAreRefused) {
  // Refusal has its own text, apart from "not found". Names are compared whole: one trailing space
  // puts "plugin:autostart|is_enabled " outside the grant, though its exact form is served.
  for (const char* key :
       {"plugin:updater|check", "plugin:dialog|save", "plugin:opener|open_path", "plugin:app|exit",
        "plugin:app|Version", "plugin:app|version ", "plugin:autostart|is_enabled "}) {
    EXPECT_EQ(route(key, nlohmann::json::object()),
              error_answer(std::string("Command ") + key + " not allowed by ACL"));
  }
  EXPECT_TRUE(ran_.empty());
}

TEST_F(CallRouterTest, AnotherPageReachesNothing) {
  // Six pages by three keys make 18 refused calls. Among the pages are another host under our
  // scheme and a host that only begins with ours, so neither the scheme nor a prefix is enough.
  for (const char* page : {"file:///etc/passwd", "https://example.com/", "velto://other/index.html",
                           "velto://localhost.example/", "about:blank", ""}) {
    for (const char* key : {"get_state", "plugin:autostart|is_enabled", "plugin:event|listen"}) {
      EXPECT_EQ(route(key, {{"event", "changed"}, {"handler", 1}}, page),
                error_answer(std::string("Command ") + key + " not allowed by ACL"))
          << page;
    }
  }
  EXPECT_TRUE(ran_.empty());
  // A refused listen must leave no handler in the registry either, which ran_ can't show.
  EXPECT_TRUE(events_.handlers_of("changed").empty());
}

TEST_F(CallRouterTest, ThePageFollowsAndLeavesEvents) {
  // The answer to listen is the JSON text of an event id, not the handler number, so it is parsed
  // before it goes back as eventId. Dropping the first id removes handler 7 and leaves 9.
  webview::Answer first = route("plugin:event|listen", {{"event", "changed"}, {"handler", 7}});
  webview::Answer second = route("plugin:event|listen", {{"event", "changed"}, {"handler", 9}});
  ASSERT_EQ(first.kind, webview::Answer::Kind::Value);
  EXPECT_THAT(events_.handlers_of("changed"), ElementsAre(7, 9));
  EXPECT_EQ(route("plugin:event|unlisten",
                  {{"event", "changed"}, {"eventId", nlohmann::json::parse(first.text)}}),
            value_answer(nullptr));
  EXPECT_THAT(events_.handlers_of("changed"), ElementsAre(9));
  // An id that isn't registered is answered null as well, not with an error.
  EXPECT_EQ(route("plugin:event|unlisten", {{"event", "changed"}, {"eventId", 12345}}),
            value_answer(nullptr));
  EXPECT_NE(second.text, first.text);
}

TEST_F(CallRouterTest, EventArgumentsAreChecked) {
  struct Case {
    nlohmann::json args;
    std::string error;
  };
  // Each case breaks one rule: a missing key, a wrong type, an empty name, a space in a name, or
  // arguments that are no object, where the error names no key.
  const std::vector<Case> cases = {
      {{{"handler", 1}},
       "invalid args `event` for command `plugin:event|listen`: command plugin:event|listen "
       "missing required key event"},
      {{{"event", "changed"}},
       "invalid args `handler` for command `plugin:event|listen`: command plugin:event|listen "
       "missing required key handler"},
      {{{"event", "changed"}, {"handler", "1"}},
       "invalid args `handler` for command `plugin:event|listen`: invalid type: a string, "
       "expected a non-negative integer"},
      {{{"event", ""}, {"handler", 1}},
       "invalid args `event` for command `plugin:event|listen`: invalid value: a string, "
       "expected an event name made of letters, digits, \"-\", \"/\", \":\" or \"_\""},
      {{{"event", "a b"}, {"handler", 1}},
       "invalid args `event` for command `plugin:event|listen`: invalid value: a string, "
       "expected an event name made of letters, digits, \"-\", \"/\", \":\" or \"_\""},
      {nlohmann::json::array(),
       "invalid args for command `plugin:event|listen`: expected an object"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(route("plugin:event|listen", c.args), error_answer(c.error)) << c.args.dump();
  }
  EXPECT_TRUE(events_.handlers_of("changed").empty());
  EXPECT_TRUE(valid_event_name("velto://changed_1-a"));
  // The letters meant are ASCII ones: "é" is refused, although it is a letter.
  EXPECT_FALSE(valid_event_name("é"));
}

}  // namespace
}  // namespace velto::shell
