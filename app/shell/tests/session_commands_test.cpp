// The session's commands in the program's table: present only with the session's services,
// their arguments read as the window sends them, their answers without a session, and what
// runs while some of them wait for the slot, the start permit or the network.
#include "app/shell/session_commands.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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

// Drives the session commands through the program's table, with an in-memory credential store and
// a recorder in place of the browser. Some tests check answers one at a time: names absent without
// services, arguments refused before the body runs, replies when nobody is signed in. The others
// create a jam, either by holding the start permit and the session slot or by pointing sign-ins at
// a service that stays mute, start more calls than there are workers, and check that unrelated
// commands still get through. use_service rebuilds the table for another service address but keeps
// the same app handle.
const std::vector<std::string> kSessionCommands = {"logout",           "list",     "set_rule",
                                                   "set_default_rule", "sync_now", "open_web"};

// A service that takes connections and never answers: a request to it waits until it is
// stopped.
class SilentService {
 public:
  // Port 0 lets the system pick a free port, which getsockname then reads back for the URL.
  // Nothing calls accept: the system completes connections into the listen backlog by itself, so a
  // client connects, sends its request and waits.
  SilentService() {
    socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (socket_ < 0 || ::bind(socket_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(socket_, 128) != 0 ||
        ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      // A constructor can't use ASSERT, so the failure is recorded and url_ stays empty. The
      // destructor still closes the socket if one was opened.
      ADD_FAILURE() << "no listening socket";
      return;
    }
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  }
  // A copy would close the same descriptor a second time.
  SilentService(const SilentService&) = delete;
  SilentService& operator=(const SilentService&) = delete;
  ~SilentService() {
    if (socket_ >= 0) ::close(socket_);
  }
  [[nodiscard]] const std::string& url() const { return url_; }

 private:
  int socket_ = -1;
  std::string url_;
};

class SessionCommandTable : public ::testing::Test {
 protected:
  SessionCommandTable() { use_service("http://127.0.0.1:9"); }
  ~SessionCommandTable() override {
    // The stop comes first so that calls still waiting on the network are told to end. The
    // dispatcher is then dropped by hand because open_url uses mutex_ and opened_, which are
    // declared after dispatcher_ and would otherwise be destroyed before it.
    facilities_.stopping.request_stop();
    dispatcher_.reset();
  }

  // The table anew, its sessions' service at `master_url`.
  void use_service(std::string master_url) {
    dispatcher_.reset();
    app::SessionServices services{
        .master_url = std::move(master_url),
        .web_url = "https://web.test",
        .store = std::make_shared<credentials::testing::MemoryCredentialStore>(),
        .open_url = [this](std::string_view url) -> Result<void> {
          // Commands may run on workers while the test thread reads opened_, hence the lock.
          std::lock_guard lock(mutex_);
          opened_.emplace_back(url);
          return {};
        }};
    // The services must be in the facilities before program_commands runs, since the session's
    // names enter the table only when they are there.
    facilities_.session = std::make_shared<const app::SessionServices>(std::move(services));
    dispatcher_ = std::make_unique<CommandDispatcher>(program_commands(app_, facilities_));
  }

  Answer call(std::string name, nlohmann::json args) {
    auto recorded = recorded_call(std::move(name), std::move(args));
    EXPECT_TRUE(dispatcher_->dispatch_command(recorded.call));
    return recorded.answer->wait().value_or(error_answer("(no answer)"));
  }
  // Dispatches a call and leaves it to be answered.
  webview::testing::RecordedCall start(std::string name, nlohmann::json args) {
    // Unlike call(), this returns before any answer, so the caller keeps the recorded call to look
    // at it later.
    auto recorded = recorded_call(std::move(name), std::move(args));
    EXPECT_TRUE(dispatcher_->dispatch_command(recorded.call));
    return recorded;
  }
  static nlohmann::json sign_in_args() {
    return {{"username", "demo"}, {"password", "secret"}, {"root", "/tmp/velto-root"}};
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
  // `path` must be present and a string. `rule` may be null or a string for set_rule but must be a
  // string for set_default_rule. logout needs none of its arguments, yet still refuses an array in
  // place of an object.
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
  // A sign-out that runs writes a log line even without a session, so an empty log shows that the
  // refused logout did not reach its body.
  EXPECT_TRUE(app_->state()->logs.copy().empty());
}

TEST_F(SessionCommandTable, WithoutASessionEachAnswersAsItsBodySays) {
  EXPECT_EQ(call("list", {{"path", ""}}), error_answer("Non connecté"));
  // An absent rule and a null one both pass the reading of arguments, so both calls get as far as
  // the missing session.
  EXPECT_EQ(call("set_rule", {{"path", "a\\b"}}), error_answer("Non connecté"));
  EXPECT_EQ(call("set_rule", {{"path", "a"}, {"rule", nullptr}}), error_answer("Non connecté"));
  // The rule's value is checked before the session: "excluded" is refused as a default rule even
  // with nobody signed in, while "local" passes that check and then meets the missing session.
  EXPECT_EQ(call("set_default_rule", {{"rule", "excluded"}}), error_answer("Règle invalide"));
  EXPECT_EQ(call("set_default_rule", {{"rule", "local"}}), error_answer("Non connecté"));
  EXPECT_EQ(call("sync_now", nlohmann::json::object()), value_answer(nullptr));
  EXPECT_EQ(call("open_web", {{"ignored", true}}), value_answer(nullptr));
  {
    std::lock_guard lock(mutex_);
    // The page opened is web_url with a slash added.
    EXPECT_EQ(opened_, std::vector<std::string>{"https://web.test/"});
  }
  EXPECT_EQ(call("logout", nlohmann::json::object()), value_answer(nullptr));
  std::deque<std::string> logs = app_->state()->logs.copy();
  // Just one line, the sign-out's: none of the calls before it logged anything.
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_TRUE(logs[0].ends_with(" déconnecté")) << logs[0];
}

// A long sign-out holds the start permit and the slot. Sign-outs, web pages, listings and states
// pile up behind it, far more than there are workers, and a sign-in still runs meanwhile (it
// reaches the service, refused here, and answers). Once the sign-out ends, every one is answered.
TEST_F(SessionCommandTable, CallsWaitingBehindALongSignOutTakeNoWorker) {
  app::AppState& state = *app_->state();
  // The test thread plays the long sign-out, taking the permit and then the slot, and gives them
  // back in the reverse order further down.
  std::optional<app::SessionTurns::Permit> permit = state.turns.enter();
  std::optional<app::SessionSlot::Guard> slot = app::lock_session(state);
  ASSERT_TRUE(permit && slot);
  struct Waiting {
    std::string name;
    webview::testing::RecordedCall call;
  };
  std::vector<Waiting> waiting;
  for (std::size_t i = 0; i < 2 * kCommandWorkers; ++i) {
    for (const char* name : {"logout", "open_web", "list", "get_state"}) {
      nlohmann::json args = nlohmann::json::object();
      // Without a path, list would be refused while its arguments are read and would not wait for
      // the slot at all.
      if (std::string_view(name) == "list") args["path"] = "";
      waiting.push_back({name, start(name, std::move(args))});
    }
  }

  const Answer signing_in = call("login", sign_in_args());
  EXPECT_EQ(signing_in.kind, Answer::Kind::Error);
  // call() also gives an error when no answer came, so the kind alone would not prove that the
  // sign-in really ran.
  EXPECT_NE(signing_in.text, "(no answer)");
  for (const Waiting& w : waiting) EXPECT_FALSE(w.call.answer->get()) << w.name;

  slot.reset();
  permit.reset();
  for (const Waiting& w : waiting) {
    std::optional<Answer> answer = w.call.answer->wait();
    ASSERT_TRUE(answer) << w.name;
    if (w.name == "list") {
      EXPECT_EQ(*answer, error_answer("Non connecté"));
    } else if (w.name == "get_state") {
      EXPECT_EQ(answer->kind, Answer::Kind::Value);
    } else {
      EXPECT_EQ(*answer, value_answer(nullptr)) << w.name;
    }
  }
  std::lock_guard lock(mutex_);
  // One page for each open_web call: none was lost or opened twice while waiting.
  EXPECT_EQ(opened_, std::vector<std::string>(2 * kCommandWorkers, "https://web.test/"));
}

// Sign-ins wait on a service that does not answer, more of them than there are workers: the
// window's state, a listing and a sync request are still answered, and a stop ends the sign-ins.
TEST_F(SessionCommandTable, SignInsWaitingOnTheNetworkLeaveTheSlotsCommandsAnswered) {
  SilentService silent;
  // Replaces the fixture's first address, where a sign-in is refused, with one where it hangs.
  use_service(silent.url());
  std::vector<webview::testing::RecordedCall> signing_in;
  for (std::size_t i = 0; i < 2 * kCommandWorkers; ++i) {
    signing_in.push_back(start("login", sign_in_args()));
  }

  const Answer ui = call("get_state", nlohmann::json::object());
  EXPECT_EQ(ui.kind, Answer::Kind::Value);
  // The state is answered while the sign-ins are still pending, so it has to report nobody signed
  // in.
  EXPECT_EQ(nlohmann::json::parse(ui.text).at("logged_in"), false);
  EXPECT_EQ(call("list", {{"path", ""}}), error_answer("Non connecté"));
  EXPECT_EQ(call("sync_now", nlohmann::json::object()), value_answer(nullptr));
  for (const auto& c : signing_in) EXPECT_FALSE(c.answer->get());

  // The table was built earlier from these same facilities, and the request still reaches the
  // sign-ins already running.
  facilities_.stopping.request_stop();
  for (const auto& c : signing_in) {
    std::optional<Answer> answer = c.answer->wait();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->kind, Answer::Kind::Error);
    // Being stopped must give a sign-in one answer, not a second one on top of its own failure.
    EXPECT_EQ(c.answer->count(), 1);
  }
}

}  // namespace
}  // namespace velto::shell
