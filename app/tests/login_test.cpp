// Signing in from the window's card, against the development service, on real mounts, with the
// key bundle stored in the session's Secret Service.
#include "app/login.h"

#include <gtest/gtest.h>

#include <fstream>

#include "app/account_refresh.h"
#include "app/config_file.h"
#include "app/connect.h"
#include "app/folders.h"
#include "app/key_bundle_storage.h"
#include "app/testing/session_fixture.h"
#include "drive-core/drive/session.h"
#include "platform/credentials/testing/secret_tool.h"

namespace velto::app {
namespace {

namespace fs = std::filesystem;
using credentials::testing::secret_tool;
using testing::kDemoPassword;
using testing::kDemoUser;
using testing::kOtherPassword;
using testing::kOtherUser;

// What the Secret Service holds for `user` under the program's service, as another program
// reads it; none without an entry.
std::optional<std::string> keyring_entry(std::string_view user) {
  // An entry is looked up by the pair of service and user name, so two accounts under the same
  // service are told apart, which the account replacement test relies on.
  auto lookup =
      secret_tool({"lookup", "service", app_folder_name(), "username", std::string(user)});
  // Each non-zero exit status is taken as no entry, whatever its cause.
  if (lookup.status != 0) return std::nullopt;
  return lookup.output;
}

// Runs the real sign-in against the fixture's handle, service and settings, so a test can compare
// what was sent, what was stored and what is mounted.
class Login : public testing::SessionTest {
 protected:
  // Takes the password by value because login empties the string it is handed: the caller's copy
  // is untouched here. Tests that check the emptying call login directly with a variable of their
  // own.
  Result<void> sign_in_with(std::string_view user, std::string password, std::string_view root) {
    return login(app(), services(), user, password, root, {});
  }
};

// Lower-casing has to look at context, not at one character at a time: in "ΟΔΥΣΣΕΥΣ" the two inner
// sigmas become σ while the last becomes ς. One capital can also turn into two code points: İ
// gives i followed by U+0307, where Turkish rules would give a plain i.
TEST(SignInUserName, TrimsWhiteSpaceAndLowerCasesWithTheRootLocale) {
  struct Case {
    std::string typed;
    std::string user;
  };
  for (const Case& c : std::vector<Case>{
           {" Demo ", "demo"},
           {"\u00a0\u2003ÉLODIE\t\n", "élodie"},  // no-break and em spaces, accented capital
           {"ΟΔΥΣΣΕΥΣ", "οδυσσευς"},              // final sigma
           {"İSTANBUL", "i\u0307stanbul"},        // the root locale, not the Turkish one
           {"Jean Dupont", "jean dupont"},        // inner white space stays
           {"\u200bzero", "\u200bzero"},          // not White_Space: kept
       }) {
    EXPECT_EQ(sign_in_user_name(c.typed), c.user) << c.typed;
  }
}

// Both the name and the root are typed with spaces around them. The trimmed, lower-cased name must
// be the one used everywhere after that: in the request, the settings, the keyring entry, the log
// and the session.
TEST_F(Login, ATypedNameIsSignedInStoredAndLoggedInItsOwnForm) {
  const fs::path root = track_root(environment().root() / "Mon Drive");
  std::string password(kDemoPassword);
  Result<void> signed_in =
      login(app(), services(), " Demo ", password, "  " + root.native() + " ", {});
  ASSERT_TRUE(signed_in) << signed_in.error().chain_text();
  // The password is wiped from the caller's string on success too, not only on a refusal.
  EXPECT_TRUE(password.empty());

  const auto prelogin = service().log().matching("POST", "/v1/auth/prelogin");
  ASSERT_EQ(prelogin.size(), 1u);
  EXPECT_EQ(prelogin[0].body, R"({"username":"demo"})");
  const Config saved = load_config();
  EXPECT_EQ(saved.username, "demo");
  EXPECT_EQ(saved.root, root);
  // The settings in memory and those in the file must agree, or the next start would open
  // something else than the running session.
  EXPECT_EQ(state().config.copy(), saved);
  const std::optional<std::string> entry = keyring_entry("demo");
  ASSERT_TRUE(entry);
  // The bundle is stored as lower-case hexadecimal text: 194 digits are 97 bytes, the first being
  // 01. The exact size also rules out a trailing line break.
  EXPECT_EQ(entry->size(), 194u);
  EXPECT_TRUE(entry->starts_with("01"));
  EXPECT_EQ(entry->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(log_messages("connecté"), std::vector<std::string>{"connecté : demo"});
  EXPECT_EQ(session_user(), "demo");
  EXPECT_TRUE(is_mounted(root));
}

TEST_F(Login, AWrongPasswordStoresNothing) {
  std::string password = "pas le bon";
  Result<void> refused = login(app(), services(), "demo", password, home_root().native(), {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain_text(), drive::kBadCredentials);
  EXPECT_TRUE(password.empty());
  EXPECT_EQ(keyring_entry("demo"), std::nullopt);
  EXPECT_EQ(state().config.copy(), Config{});
  // The settings file must not even be created, so a refused sign-in leaves the same state as a
  // program that was never used.
  EXPECT_FALSE(fs::exists(config_path()));
  EXPECT_TRUE(log_messages().empty());
  EXPECT_EQ(session_user(), std::nullopt);
}

// The service's wording is not fixed here: the error only has to be non-empty and different from
// the wrong-password text.
TEST_F(Login, AnUnknownUserGetsTheServicesMessage) {
  Result<void> refused = sign_in_with("personne", "x", home_root().native());
  ASSERT_FALSE(refused);
  const auto prelogin = service().log().matching("POST", "/v1/auth/prelogin");
  ASSERT_EQ(prelogin.size(), 1u);
  EXPECT_NE(refused.error().chain_text(), drive::kBadCredentials);
  EXPECT_FALSE(refused.error().chain_text().empty());
  EXPECT_EQ(keyring_entry("personne"), std::nullopt);
}

TEST_F(Login, ARootOrUserThatCannotServeIsRefusedBeforeAnyRequest) {
  struct Case {
    std::string user;
    std::string root;
    std::string error;
  };
  const std::string absolute = home_root().native();
  // Roots are trimmed before they are judged, so a space, a tab and U+3000 count as empty. A
  // relative path is refused, and so is "~/", which is not expanded. The user name in the message
  // is the trimmed one: " .. " is reported as "..".
  for (const Case& c : std::vector<Case>{
           {"demo", "", "Choisissez l'emplacement du dossier"},
           {"demo", " \t\u3000", "Choisissez l'emplacement du dossier"},
           {"demo", "Velto-Drive", "Choisissez l'emplacement du dossier"},
           {"demo", "~/Velto-Drive", "Choisissez l'emplacement du dossier"},
           {" .. ", absolute, "Nom d'utilisateur inutilisable comme nom de fichier : « .. »"},
           {"a/b", absolute, "Nom d'utilisateur inutilisable comme nom de fichier : « a/b »"},
           // Folders that would cover the user's own files, or the system's.
           {"demo", environment().home().native(),
            "Enregistrement de " + environment().home().native() + " : c'est le dossier personnel"},
           {"demo", environment().root().native(),
            "Enregistrement de " + environment().root().native() +
                " : il contient le dossier personnel"},
           {"demo", environment().data().native(),
            "Enregistrement de " + environment().data().native() + " : il contient le dossier " +
                environment().data().native() + " de l'utilisateur"},
           {"demo", "/usr/local/Velto-Drive",
            "Enregistrement de /usr/local/Velto-Drive : dossier du système"},
           {"demo", "/", "Enregistrement de / : dossier du système"},
       }) {
    // A fresh copy for each case, since the previous login emptied its own.
    std::string password(kDemoPassword);
    Result<void> refused = login(app(), services(), c.user, password, c.root, {});
    ASSERT_FALSE(refused) << c.user << " " << c.root;
    EXPECT_EQ(refused.error().chain_text(), c.error);
    EXPECT_TRUE(password.empty());
  }
  // Checked after the loop, so a single request from one of the cases would fail it.
  EXPECT_EQ(service().log().size(), 0u);
  EXPECT_EQ(state().config.copy(), Config{});
}

TEST_F(Login, AFailedOpeningKeepsTheCredentialsAndTheNextStartConnectsAlone) {
  // A plain file stands where the root's parent folder should be, so creating the root fails with
  // "Not a directory" after the service has accepted the password.
  std::ofstream(environment().root() / "fichier") << "x";
  const fs::path root = track_root(environment().root() / "fichier" / "Drive");
  Result<void> failed = sign_in_with("demo", std::string(kDemoPassword), root.native());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().chain_text(), "Création de " + root.native() + ": Not a directory");
  // Key, settings and log line are all in place although the opening failed: they are written
  // before the root is opened, and that is what lets a later start do without the password.
  EXPECT_TRUE(keyring_entry("demo"));
  EXPECT_EQ(load_config().username, "demo");
  EXPECT_EQ(log_messages(), std::vector<std::string>{"connecté : demo"});
  EXPECT_EQ(session_user(), std::nullopt);

  // The next start: a new state from the file, and the loop alone.
  fs::remove(environment().root() / "fichier");
  auto restarted = another_handle(load_config());
  // No password is passed: the loop has only the saved settings and the stored key bundle to
  // connect with. It runs on this thread, so the session is checked as soon as it returns.
  connect_loop(*restarted, services(), {});
  EXPECT_EQ(session_user(*restarted->state()), "demo");
  EXPECT_TRUE(is_mounted(root));
}

TEST_F(Login, ASecondAccountReplacesTheFirstSession) {
  const fs::path first_root = track_root(environment().root() / "premier");
  ASSERT_TRUE(sign_in_with("demo", std::string(kDemoPassword), first_root.native()));
  // A weak pointer, so that the test does not itself keep the first provider alive: expired() then
  // shows that the replaced session let go of it.
  std::weak_ptr<sync::SyncProvider> first = session_provider(state());
  const fs::path second_root = track_root(environment().root() / "second");
  ASSERT_TRUE(sign_in_with(kOtherUser, std::string(kOtherPassword), second_root.native()));
  EXPECT_EQ(session_user(), kOtherUser);
  EXPECT_TRUE(first.expired());
  EXPECT_FALSE(is_mounted(first_root));
  EXPECT_TRUE(is_mounted(second_root));
  EXPECT_EQ(load_config().username, kOtherUser);
  // Sign-in leaves an earlier account's key where it was.
  EXPECT_TRUE(keyring_entry("demo"));
  EXPECT_TRUE(keyring_entry(kOtherUser));
}

TEST_F(Login, AnotherProfilesAccountOnTheSameDefaultRootIsRefused) {
  const fs::path root = home_root();
  ASSERT_TRUE(sign_in_with("demo", std::string(kDemoPassword), root.native()));
  // Holding the provider makes the later comparison reliable: while it lives, no new provider can
  // take its address.
  std::shared_ptr<sync::SyncProvider> running = session_provider(state());

  // Set before the second handle is made, so that everything it does runs under the other profile.
  environment().set("DRIVEVELTO_PROFILE", "Travail");
  auto profile = another_handle();
  std::string password(kOtherPassword);
  Result<void> refused = login(*profile, services(), kOtherUser, password, root.native(), {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain_text(), "Enregistrement de " + root.native() + " : le dossier " +
                                              root.native() +
                                              " est déjà synchronisé pour un autre compte");
  EXPECT_EQ(session_user(*profile->state()), std::nullopt);
  // The refusal must leave the first profile's session alone: same provider, root still mounted.
  EXPECT_EQ(session_provider(state()), running);
  EXPECT_TRUE(is_mounted(root));
}

TEST_F(Login, NoTokenReachesTheActivityLog) {
  ASSERT_TRUE(sign_in_with("demo", std::string(kDemoPassword), home_root().native()));
  // The next account read is refused once (the drive signs in again), then fails: logged.
  service().faults().add({.method = "GET", .path = "/v1/me", .fault = {.status = 401}});
  // With no limit on times, this fault remains after the single 401 is used up, so the read
  // repeated after the new sign-in fails with 500.
  service().faults().add(
      {.method = "GET", .path = "/v1/me", .times = std::nullopt, .fault = {.status = 500}});
  refresh_account(app(), {});
  EXPECT_EQ(log_messages("compte"), std::vector<std::string>{"compte : Panne simulée"});
  // One verification comes from the first sign-in, the other from the one the 401 caused.
  EXPECT_EQ(service().log().matching("POST", "/v1/auth/verify").size(), 2u);

  std::vector<std::string> tokens;
  for (const auto& request : service().log().entries()) {
    // Skips the seven characters of "Bearer ", so that the bare token is searched for: "Bearer
    // abc" gives "abc".
    if (auto bearer = request.header("authorization")) tokens.push_back(bearer->substr(7));
  }
  // Without a token the loops below would compare nothing and pass.
  ASSERT_FALSE(tokens.empty());
  for (const std::string& line : *state().logs.lock()) {
    for (const std::string& token : tokens) EXPECT_EQ(line.find(token), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace velto::app
