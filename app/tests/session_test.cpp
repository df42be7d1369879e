// Opening a session from a signed-in drive and from stored credentials, against the development
// service, on real mounts.
#include "app/session.h"

#include <gtest/gtest.h>

#include <fstream>

#include "app/folders.h"
#include "app/testing/session_fixture.h"
#include "platform/cloudfiles/sync_root_registry.h"

namespace velto::app {
namespace {

namespace fs = std::filesystem;
using testing::kDemoPassword;
using testing::kDemoUser;
using testing::kOtherPassword;
using testing::kOtherUser;

// Opens sessions by the two routes under test: `open` hands over a drive already signed in,
// `connect` only the stored bundle and user name, so that the discovery and the sign-in are part
// of the opening. Both write the settings first and pass the current turn, so the opening is for
// the account the settings name and is not taken for an overtaken one.
class SessionOpening : public testing::SessionTest {
 protected:
  // Opens `user`'s session at `root` through the handle, the settings naming them as a sign-in
  // leaves them.
  Result<Opening> open(std::string_view user, std::string_view password, const fs::path& root) {
    std::shared_ptr<drive::Drive> drive = sign_in(user, password);
    // A failed sign-in gives a null drive, which is turned into an error here before the settings
    // are touched.
    if (!drive) return fail("connexion du test impossible");
    name_in_settings(user, root);
    return open_account_session(app(), services(), std::move(drive), track_root(root),
                                state().turns.current(), {});
  }

  // The settings name `user` and `root` (none: the default root).
  void name_in_settings(std::string_view user, std::optional<fs::path> root = std::nullopt) {
    // Works on a copy and puts it back whole, so the settings other than the user and the root
    // keep their values.
    Config config = state().config.copy();
    config.username = std::string(user);
    config.root = std::move(root);
    state().config.replace(std::move(config));
  }

  // The stored account's opening, as the connect loop makes it.
  Result<Opening> connect(const drive::Drive& drive) {
    name_in_settings(drive.username());
    return connect_with_server(app(), services(), drive.bundle(), drive.username(), std::nullopt,
                               state().turns.current(), {});
  }

  // Two levels are unwrapped: a lookup that fails is reported as a test failure and answers none,
  // while a lookup that finds no registration answers none without failing.
  std::optional<cloudfiles::SyncRootInfo> registration_of(const drive::Drive& drive) {
    auto info = cloudfiles::sync_root_info(sync::sync_root_id(drive));
    EXPECT_TRUE(info) << info.error().chain_text();
    return info ? *info : std::nullopt;
  }
};

TEST_F(SessionOpening, StoredCredentialsOpenTheSessionAtTheDefaultRoot) {
  const fs::path root = home_root();
  // This drive only supplies the bundle and the user name; `connect` signs in again from them.
  std::shared_ptr<drive::Drive> drive = sign_in(kDemoUser, kDemoPassword);
  ASSERT_TRUE(drive);
  Result<Opening> opened = connect(*drive);
  ASSERT_TRUE(opened) << opened.error().chain_text();

  EXPECT_EQ(session_user(), kDemoUser);
  EXPECT_TRUE(is_mounted(root));
  auto info = registration_of(*drive);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->registration.path, root);
  EXPECT_EQ(info->registration.recycle_bin_uri, "https://web.test/");
  EXPECT_TRUE(fs::exists(environment().data() / "Velto-Drive" / "demo.db"));
  // The account was read once the session was stored.
  EXPECT_TRUE(state().account.copy().has_value());
  // Exactly one request: opening the session must not read the account twice.
  EXPECT_EQ(service().log().matching("GET", "/v1/me").size(), 1u);
  // The engine reports from its own side, so the final status has to be waited for. By then the
  // starting status is gone from the state, which is why it is looked up below as the first
  // recorded tooltip.
  EXPECT_TRUE(wait_for_status({"ok", "À jour"}));
  const std::vector<std::string> tooltips = app().tooltips();
  ASSERT_FALSE(tooltips.empty());
  EXPECT_EQ(tooltips.front(), "Velto-Drive — Démarrage…");
  // A failed account read would leave a line starting with "compte" here.
  EXPECT_TRUE(log_messages("compte").empty());
}

TEST_F(SessionOpening, DiscoveryAndSignInFailuresLeaveTheSlotAsItWas) {
  // Signed in before the first fault is added, so the faults only meet the openings under test.
  std::shared_ptr<drive::Drive> drive = sign_in(kDemoUser, kDemoPassword);
  ASSERT_TRUE(drive);
  struct Case {
    std::string name;
    devservice::FaultRule fault;
    std::string error;
  };
  // Each case fails one step further: the master does not answer properly, then it answers but
  // lists no server, then a server is found and refuses the signature.
  const std::vector<Case> cases = {
      {"master refusing",
       {.method = "GET",
        .path = "/api/servers/available",
        .instance = devservice::kMaster,
        .fault = {.status = 503}},
       "Compte maître injoignable"},
      {"empty list",
       {.method = "GET",
        .path = "/api/servers/available",
        .instance = devservice::kMaster,
        .fault = {.status = 200, .body = R"({"servers":[]})"}},
       "Aucun serveur disponible"},
      {"sign-in refused",
       {.method = "POST",
        .path = "/v1/auth/verify",
        .times = std::nullopt,
        .fault = {.status = 401, .message = "Signature refusée"}},
       "Signature refusée"},
  };
  for (const Case& c : cases) {
    // Drops the fault of the case before, which could otherwise answer in place of the new one.
    service().faults().clear();
    service().faults().add(c.fault);
    Result<Opening> opened = connect(*drive);
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error().chain_text(), c.error) << c.name;
    EXPECT_EQ(session_user(), std::nullopt) << c.name;
  }
  // None of the failures got as far as registering a root.
  EXPECT_FALSE(registration_of(*drive));
}

TEST_F(SessionOpening, ANewSessionStopsTheOneInTheSlotFirst) {
  const fs::path first_root = environment().root() / "premier";
  ASSERT_TRUE(open(kDemoUser, kDemoPassword, first_root));
  // Held weakly: a shared pointer kept here would itself keep the first provider alive, and the
  // check that it expired could not pass.
  std::weak_ptr<sync::SyncProvider> first = session_provider(state());
  ASSERT_FALSE(first.expired());

  const fs::path second_root = environment().root() / "second";
  ASSERT_TRUE(open(kOtherUser, kOtherPassword, second_root));
  EXPECT_EQ(session_user(), kOtherUser);
  // The first engine ended and let its provider go; its root is no longer mounted, its
  // registration stays until sign-out.
  EXPECT_TRUE(first.expired());
  EXPECT_FALSE(is_mounted(first_root));
  EXPECT_TRUE(is_mounted(second_root));
}

TEST_F(SessionOpening, AnotherAccountsFolderIsRefusedAndTheOpenSessionStays) {
  const fs::path root = home_root();
  ASSERT_TRUE(open(kDemoUser, kDemoPassword, root));
  // A shared pointer is right here, as this session is expected to stay; it serves to compare
  // identity after the refusal.
  std::shared_ptr<sync::SyncProvider> running = session_provider(state());

  // The same root for a second account fails at the registration. The provider and the mount
  // checked below are still those of the first session, so the refusal has to come before that
  // session is stopped.
  Result<Opening> refused = open(kOtherUser, kOtherPassword, root);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain_text(), "Enregistrement de " + root.native() + " : le dossier " +
                                              root.native() +
                                              " est déjà synchronisé pour un autre compte");
  EXPECT_EQ(session_provider(state()), running);
  EXPECT_TRUE(is_mounted(root));
}

TEST_F(SessionOpening, AFailedAccountReadIsLoggedAndTheSessionStaysOpen) {
  // The account is read after the session is stored, so this failure costs only the account's
  // details: they stay empty, the log gets one line, and the session remains.
  service().faults().add({.method = "GET",
                          .path = "/v1/me",
                          .times = std::nullopt,
                          .fault = {.status = 500, .message = "Compte indisponible"}});
  ASSERT_TRUE(open(kDemoUser, kDemoPassword, home_root()));
  EXPECT_EQ(session_user(), kDemoUser);
  EXPECT_EQ(state().account.copy(), std::nullopt);
  EXPECT_EQ(log_messages("compte"), std::vector<std::string>{"compte : Compte indisponible"});
}

TEST_F(SessionOpening, AnUnusableDatabaseFolderFailsWithTheSystemsTextAlone) {
  // A file where the program's data folder would be.
  fs::create_directories(environment().data());
  std::ofstream(environment().data() / "Velto-Drive") << "x";
  Result<Opening> refused = open(kDemoUser, kDemoPassword, home_root());
  ASSERT_FALSE(refused);
  // The path of the database runs through a plain file, and the system's message comes back with
  // no prefix of the program's, unlike a refused registration, which starts with "Enregistrement
  // de".
  EXPECT_EQ(refused.error().chain_text(), "Not a directory");
  EXPECT_EQ(session_user(), std::nullopt);
}

}  // namespace
}  // namespace velto::app
