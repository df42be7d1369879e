// The connect task and its retry loop on the manual clock, against the development service, on
// real mounts.
#include "app/connect.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "app/config_file.h"
#include "app/session.h"
#include "app/testing/session_fixture.h"
#include "platform/cloudfiles/sync_root_registry.h"

namespace velto::app {
namespace {

namespace fs = std::filesystem;
using testing::kDemoPassword;
using testing::kDemoUser;
using testing::kSessionPatience;
using WindowCall = testing::RecordingAppHandle::WindowCall;
using namespace std::chrono_literals;

// An address on the loopback where nothing listens: a port this object keeps bound without
// listening, so that no other program takes it while a test connects there.
class ClosedPort {
 public:
  // The zeroed address leaves the port at 0, which asks the system for any free one; getsockname
  // then tells which it chose. As listen() is never called, a connection to that port is refused
  // at once instead of timing out.
  ClosedPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), length), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length), 0);
    // The port is in network byte order and must be turned round before it is printed.
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  }
  // A copy would close the same descriptor a second time, perhaps after it had been given to
  // something else.
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  // Closing frees the port for other programs, so the object must outlive every attempt to connect
  // to its address.
  ~ClosedPort() { ::close(fd_); }

  const std::string& url() const { return url_; }

 private:
  int fd_;
  std::string url_;
};

// Makes the master answer the next `times` server discoveries with 503; later ones get the
// service's real answer. A test chooses with it how many attempts fail before one succeeds.
devservice::FaultRule master_refusing(std::size_t times) {
  return {.method = "GET",
          .path = "/api/servers/available",
          .instance = devservice::kMaster,
          .times = times,
          .fault = {.status = 503}};
}

// Adds to the session fixture a loop that runs beside the test, with one stop source for it, so
// that the test can move the manual clock while the loop waits.
class ConnectLoop : public testing::SessionTest {
 protected:
  // Runs the loop on a thread of its own, as the connect task does.
  std::future<void> start_loop() {
    return std::async(std::launch::async,
                      [this] { connect_loop(app(), services(), stop_.get_token()); });
  }

  void TearDown() override {
    // The stop comes before the base tear-down, because the loop works with the handle and the
    // services that the base then takes apart.
    stop_.request_stop();
    SessionTest::TearDown();
  }

  // Counts only the calls that show the window, whatever other window calls were recorded.
  std::size_t window_shows() {
    std::size_t shows = 0;
    for (WindowCall call : app().window_calls()) shows += call == WindowCall::Show ? 1 : 0;
    return shows;
  }

  std::stop_source stop_;
};

// The loop runs on the test's own thread with a token that never stops, so its return alone proves
// that it ended by itself once the session was open.
TEST_F(ConnectLoop, StoredCredentialsConnectWithoutAWordFromTheLoop) {
  remember(kDemoUser, kDemoPassword);
  const fs::path root = home_root();
  connect_loop(app(), services(), {});
  EXPECT_EQ(session_user(), kDemoUser);
  EXPECT_TRUE(is_mounted(root));
  // The loop returns when the session is open, while this status may come a little later, hence a
  // wait and not a plain comparison.
  EXPECT_TRUE(wait_for_status({"ok", "À jour"}));
  const std::vector<std::string> tooltips = app().tooltips();
  // Only the first two tooltips have a fixed place; how many follow depends on how far the session
  // has come by now.
  ASSERT_GE(tooltips.size(), 2u);
  EXPECT_EQ(tooltips[0], "Velto-Drive — Connexion…");
  EXPECT_EQ(tooltips[1], "Velto-Drive — Démarrage…");
  EXPECT_TRUE(log_messages("connexion").empty());
  EXPECT_EQ(window_shows(), 0u);
  // No sleep was begun, so the first attempt was enough and no retry took part.
  EXPECT_EQ(clock().sleeps_begun(), 0u);
}

// With no user in the settings the window is shown once, even from a minimized start, as there is
// nothing to run in the background. With a user but no key bundle it is shown twice, or once when
// minimized.
TEST_F(ConnectLoop, NothingToOpenShowsTheWindowAndEnds) {
  struct Case {
    std::string name;
    bool user_in_settings;
    bool minimized;
    std::size_t shows;
  };
  for (const Case& c :
       {Case{"no user", false, false, 1}, Case{"no user, minimized", false, true, 1},
        Case{"no bundle", true, false, 2}, Case{"no bundle, minimized", true, true, 1}}) {
    // A new handle for each row starts with no window calls, an empty log and the initial status,
    // so the counts do not add up from row to row.
    auto handle = another_handle();
    Config config;
    if (c.user_in_settings) config.username = std::string(kDemoUser);
    // File and memory get the same settings, so the outcome does not depend on which of them is
    // consulted.
    ASSERT_TRUE(save_config(config));
    handle->state()->config.replace(config);
    connect_task(*handle, services(), c.minimized, {});
    std::size_t shows = 0;
    for (WindowCall call : handle->window_calls()) shows += call == WindowCall::Show ? 1 : 0;
    EXPECT_EQ(shows, c.shows) << c.name;
    EXPECT_EQ(handle->state()->status.copy(), StatusPair{}) << c.name;
    EXPECT_TRUE(log_messages(*handle->state()).empty()) << c.name;
    EXPECT_EQ(session_user(*handle->state()), std::nullopt) << c.name;
  }
  // Checked after all the rows: the missing user or bundle is found on this machine, before
  // anything is asked of the service.
  EXPECT_EQ(service().log().size(), 0u);
}

// Each row breaks the connection in another way, yet status and tooltip must come out the same;
// only the activity line tells the causes apart.
TEST_F(ConnectLoop, EachFailureIsLoggedAndShownOffline) {
  remember(kDemoUser, kDemoPassword);
  home_root();
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string line;  // the start of the activity line
  };
  const ClosedPort closed;
  // `arrange` sets up the failure just before the attempt. `line` is only a beginning, because the
  // end of a network error comes from the system.
  const std::vector<Case> cases = {
      {"closed port", [&] { services().master_url = closed.url(); },
       "connexion impossible : Échec réseau : "},
      {"master refusing", [&] { service().faults().add(master_refusing(1)); },
       "connexion impossible : Compte maître injoignable"},
      {"empty list",
       [&] {
         // A correct answer that offers no server: the request succeeds, and the attempt must
         // still count as failed.
         service().faults().add({.method = "GET",
                                 .path = "/api/servers/available",
                                 .instance = devservice::kMaster,
                                 .fault = {.status = 200, .body = R"({"servers":[]})"}});
       },
       "connexion impossible : Aucun serveur disponible"},
  };
  const std::string master = services().master_url;
  for (const Case& c : cases) {
    // The first row points the services at the closed port. Without this reset the later rows
    // would fail there too and never reach their fault rules.
    services().master_url = master;
    c.arrange();
    auto handle = another_handle(state().config.copy());
    std::stop_source stop;
    std::future<void> loop = std::async(
        std::launch::async, [&] { connect_loop(*handle, services(), stop.get_token()); });
    // A sleeper on the clock means that the attempt is over and the loop is in its wait, so log,
    // status and tooltips are complete. The previous row's loop has been joined, so the sleeper is
    // this one's.
    ASSERT_TRUE(clock().wait_for_sleepers(1)) << c.name;
    const std::vector<std::string> lines = log_messages(*handle->state(), "connexion");
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_TRUE(lines[0].starts_with(c.line)) << lines[0];
    EXPECT_EQ(handle->state()->status.copy(),
              (StatusPair{"offline", "Hors connexion : nouvel essai dans une minute"}))
        << c.name;
    // The whole list is compared: "Démarrage…" must not appear, since no session was begun.
    EXPECT_EQ(handle->tooltips(),
              (std::vector<std::string>{"Velto-Drive — Connexion…",
                                        "Velto-Drive — Hors connexion : nouvel essai dans une "
                                        "minute"}))
        << c.name;
    // The clock is not moved, so only the stop ends the wait. The loop must be joined before its
    // handle goes and before the next row changes the services it reads.
    stop.request_stop();
    loop.get();
  }
}

TEST_F(ConnectLoop, TheNextAttemptComesAMinuteAfterAFailureWithTheSettingsReadAfresh) {
  remember(kDemoUser, kDemoPassword);
  home_root();
  // Attempts one and two are refused, and the third, after the second wait, gets through.
  service().faults().add(master_refusing(2));
  const auto discoveries = [&] {
    return service().log().matching("GET", "/api/servers/available").size();
  };
  // Counting from here keeps the set-up's own requests out of the sums.
  const std::size_t before = discoveries();
  std::future<void> loop = start_loop();
  ASSERT_TRUE(clock().wait_for_sleepers(1));
  // One second short of the minute, so nothing may happen: still one sleep begun and one
  // discovery.
  clock().advance(59s);
  EXPECT_EQ(clock().sleeps_begun(), 1u);
  EXPECT_EQ(discoveries(), before + 1);
  clock().advance(1s);
  // Both waits are needed, in this order. Just after the advance the first sleep may still be
  // counted as a sleeper, and the second check alone could pass before the second attempt has been
  // made.
  ASSERT_TRUE(clock().wait_for_sleeps_begun(2));
  ASSERT_TRUE(clock().wait_for_sleepers(1));
  EXPECT_EQ(discoveries(), before + 2);
  EXPECT_EQ(log_messages("connexion impossible : ").size(), 2u);

  // A root chosen during the wait is the one the next attempt opens.
  const fs::path chosen = track_root(environment().root() / "choisi");
  // The loop is asleep here, so the change falls between two attempts. Had it kept the settings it
  // started with, the mount would appear at the default root.
  ASSERT_TRUE(change_config(state(), [&](Config& config) { config.root = chosen; }));
  clock().advance(60s);
  ASSERT_EQ(loop.wait_for(kSessionPatience), std::future_status::ready);
  EXPECT_EQ(session_user(), kDemoUser);
  EXPECT_TRUE(is_mounted(chosen));
  EXPECT_EQ(log_messages("connexion impossible : ").size(), 2u);
  // Two failures and two waits in all; the third attempt succeeds and begins no other.
  EXPECT_EQ(clock().sleeps_begun(), 2u);
}

// The user signs in by hand while the loop waits. On waking, the loop must find the slot taken and
// leave it alone.
TEST_F(ConnectLoop, ASignInDuringTheWaitEndsTheLoop) {
  remember(kDemoUser, kDemoPassword);
  const fs::path root = home_root();
  service().faults().add(master_refusing(1));
  std::future<void> loop = start_loop();
  // The refusal is used up by the loop before the sign-in below begins, so it cannot hit the
  // sign-in instead.
  ASSERT_TRUE(clock().wait_for_sleepers(1));

  std::shared_ptr<drive::Drive> drive = sign_in(kDemoUser, kDemoPassword);
  ASSERT_TRUE(drive);
  ASSERT_TRUE(open_account_session(app(), services(), drive, root, state().turns.current(), {}));
  // Kept to compare the object itself later: a session opened again for the same user would have
  // another provider.
  std::shared_ptr<sync::SyncProvider> signed_in = session_provider(state());
  ASSERT_TRUE(wait_for_status({"ok", "À jour"}));
  // Taken once the session has settled. An equal count after the minute shows that the loop looked
  // at the slot before asking the master for servers.
  const std::size_t requests = service().log().matching("GET", "/api/servers/available").size();

  clock().advance(60s);
  ASSERT_EQ(loop.wait_for(kSessionPatience), std::future_status::ready);
  EXPECT_EQ(session_provider(state()), signed_in);
  EXPECT_EQ(service().log().matching("GET", "/api/servers/available").size(), requests);
  EXPECT_EQ(log_messages("connexion impossible : ").size(), 1u);
  EXPECT_EQ(state().status.copy(), (StatusPair{"ok", "À jour"}));
}

// The folder's registration is made before the database is opened, so a failure in between leaves
// it behind. The next attempt must take it over and not make another.
TEST_F(ConnectLoop, ADatabaseThatCannotOpenLeavesTheRegistrationTheNextAttemptKeeps) {
  remember(kDemoUser, kDemoPassword);
  const fs::path root = home_root();
  const fs::path database = environment().data() / "Velto-Drive" / "demo.db";
  // A folder where the database file belongs makes the opening fail, and removing it later is
  // enough to repair it.
  fs::create_directories(database);
  std::future<void> loop = start_loop();
  ASSERT_TRUE(clock().wait_for_sleepers(1));
  ASSERT_EQ(log_messages("connexion impossible : ").size(), 1u);
  // The registration's key joins the program's name, the system user and the account's id with
  // "!". A separate sign-in supplies the account id, as the failed attempt left no session to ask.
  const std::string id = "Velto-Drive!" + cloudfiles::user_security_id() + "!" +
                         sign_in(kDemoUser, kDemoPassword)->user_id();
  auto kept = cloudfiles::sync_root_info(id);
  // The first check is that the registry could be read, the second that it has an entry under this
  // id.
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->registration.path, root);
  EXPECT_FALSE(is_mounted(root));

  fs::remove(database);
  clock().advance(60s);
  ASSERT_EQ(loop.wait_for(kSessionPatience), std::future_status::ready);
  EXPECT_EQ(session_user(), kDemoUser);
  auto again = cloudfiles::sync_root_info(id);
  ASSERT_TRUE(again && *again);
  // Equal registration and backing store show that the first entry was used again, not replaced by
  // a new one at the same path.
  EXPECT_EQ((*again)->registration, (*kept)->registration);
  EXPECT_EQ((*again)->backing_store, (*kept)->backing_store);
}

}  // namespace
}  // namespace velto::app
