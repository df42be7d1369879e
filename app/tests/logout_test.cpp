// Sign-out on a session over the account's state database: what goes (session, registration,
// key bundle, the database with its two WAL files, the user name), what stays (the settings'
// root, exclusions and pause, other users' files), and what is logged when something cannot be
// undone.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "app/account_refresh.h"
#include "app/config_file.h"
#include "app/folders.h"
#include "app/key_bundle_storage.h"
#include "app/session_commands.h"
#include "app/status.h"
#include "app/testing/sample_key_bundle.h"
#include "app/testing/test_workers.h"
#include "app/web_handoff.h"
#include "platform/cloudfiles/sync_root_registry.h"
#include "platform/credentials/testing/secret_tool.h"
#include "session_commands_fixture.h"

namespace velto::app::testing {
namespace {

namespace fs = std::filesystem;

using namespace std::chrono_literals;
using credentials::testing::secret_tool;

void write_file(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// The three files of a state database.
std::vector<fs::path> database_files(std::string_view user) {
  const fs::path db = state_db_path(user).value();
  return {db, fs::path(db.native() + "-wal"), fs::path(db.native() + "-shm")};
}

bool any_exists(const std::vector<fs::path>& paths) {
  for (const fs::path& path : paths) {
    if (fs::exists(path)) return true;
  }
  return false;
}

class Logout : public SessionCommandsTest {
 protected:
  // The settings of a signed-in user, saved; the account's registration, its key bundle in the
  // store and a key file; another user's key file and database; the session in the slot.
  void sign_in_state() {
    ASSERT_TRUE(drive());
    root_ = environment().home() / "Mes fichiers";
    Config config{.username = user(),
                  .root = root_,
                  .exclusions = std::vector<std::string>{"*.tmp"},
                  .pause = sync::Pause::manual()};
    *state().config.lock() = config;
    ASSERT_TRUE(save_config(config));
    auto registered = sync::register_sync_root(*drive(), root_, "https://web.test/");
    ASSERT_TRUE(registered) << registered.error().chain_text();
    ASSERT_TRUE(store_key_bundle(*services().store, user(), drive()->bundle()));
    write_key_file(user(), key_bundle_text(drive()->bundle()));
    write_key_file("autre", key_bundle_text(sample_key_bundle()));
    for (const fs::path& path : database_files("autre")) write_file(path, "autre");
    put_session();
    // The provider's database is open in WAL mode: its two companions are there.
    for (const fs::path& path : database_files(user())) ASSERT_TRUE(fs::exists(path)) << path;
    state().account.replace(AccountView{});
    set_status(app(), "ok", "À jour");
  }

  [[nodiscard]] bool registered() {
    auto info = cloudfiles::sync_root_info(sync::sync_root_id(*drive()));
    EXPECT_TRUE(info) << info.error().chain_text();
    return info && info->has_value();
  }

  fs::path root_;
};

TEST_F(Logout, RemovesTheSessionTheRegistrationTheKeyAndTheDatabaseAndKeepsTheRest) {
  sign_in_state();
  ASSERT_EQ(secret_tool({"lookup", "service", "Velto-Drive", "username", user()}).status, 0);
  write_file(root_ / "à moi.txt", "mien");

  auto signed_out = logout_command(app(), services());
  ASSERT_TRUE(signed_out) << signed_out.error().chain_text();

  EXPECT_FALSE(**lock_session(state()));
  EXPECT_FALSE(registered());
  EXPECT_NE(secret_tool({"lookup", "service", "Velto-Drive", "username", user()}).status, 0);
  EXPECT_FALSE(fs::exists(key_file_path(user()).value()));
  EXPECT_FALSE(any_exists(database_files(user())));
  // The folder and the user's own file stay; so do another user's files.
  EXPECT_TRUE(fs::is_directory(root_));
  EXPECT_TRUE(fs::exists(root_ / "à moi.txt"));
  EXPECT_TRUE(fs::exists(key_file_path("autre").value()));
  for (const fs::path& path : database_files("autre")) EXPECT_TRUE(fs::exists(path)) << path;

  const Config expected{.username = std::nullopt,
                        .root = root_,
                        .exclusions = std::vector<std::string>{"*.tmp"},
                        .pause = sync::Pause::manual()};
  EXPECT_EQ(load_config(), expected);
  EXPECT_EQ(state().config.copy(), expected);
  EXPECT_FALSE(state().account.copy());
  EXPECT_EQ(state().status.copy(), (StatusPair{"", ""}));
  EXPECT_EQ(app().tooltips().back(), "Velto-Drive");
  EXPECT_EQ(log_messages(), std::vector<std::string>{"déconnecté"});
}

TEST_F(Logout, WithoutSessionOrUserTheSettingsAreSavedAndTheStatusCleared) {
  Config config;
  config.root = environment().home() / "Ailleurs";
  *state().config.lock() = config;
  set_status(app(), "offline", "Hors connexion : nouvel essai dans une minute");
  ASSERT_TRUE(logout_command(app(), services()));
  EXPECT_EQ(load_config(), config);
  EXPECT_TRUE(fs::exists(config_path()));
  EXPECT_EQ(state().status.copy(), (StatusPair{"", ""}));
  EXPECT_EQ(log_messages(), std::vector<std::string>{"déconnecté"});
}

TEST_F(Logout, WithoutSessionTheUsersKeyAndDatabaseStillGo) {
  auto store = use_memory_store();
  state().config.lock()->username = user();
  ASSERT_TRUE(store_key_bundle(*store, user(), sample_key_bundle()));
  for (const fs::path& path : database_files(user())) write_file(path, "x");
  ASSERT_TRUE(logout_command(app(), services()));
  EXPECT_TRUE(store->entries.empty());
  EXPECT_FALSE(any_exists(database_files(user())));
  EXPECT_EQ(log_messages(), std::vector<std::string>{"déconnecté"});
}

TEST_F(Logout, ADatabaseStillHeldIsReportedAndRemovedOnceLetGo) {
  auto store = use_memory_store();
  sign_in_state();
  std::shared_ptr<sync::SyncProvider> held = session_provider(state());
  auto signed_out = logout_command(app(), services(), {}, 50ms);
  ASSERT_TRUE(signed_out) << signed_out.error().chain_text();
  for (const fs::path& path : database_files(user())) EXPECT_TRUE(fs::exists(path)) << path;
  EXPECT_TRUE(store->entries.empty());
  EXPECT_FALSE(state().config.copy().username);
  EXPECT_EQ(log_messages(),
            (std::vector<std::string>{"déconnexion : base locale non effacée : encore ouverte, "
                                      "effacée dès qu'elle sera libérée",
                                      "déconnecté"}));

  held.reset();  // the last holder lets the provider go
  const auto deadline = std::chrono::steady_clock::now() + kSessionPatience;
  while (any_exists(database_files(user())) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(any_exists(database_files(user())));
  for (const fs::path& path : database_files("autre")) EXPECT_TRUE(fs::exists(path)) << path;
}

TEST_F(Logout, ADatabaseStillHeldStaysWhenItsUserSignedInAgainMeanwhile) {
  auto store = use_memory_store();
  sign_in_state();
  std::shared_ptr<sync::SyncProvider> held = session_provider(state());
  ASSERT_TRUE(logout_command(app(), services(), {}, 50ms));
  state().config.lock()->username = user();  // signed in again
  held.reset();
  // The removal's task polls the release every 10 ms: let it see it before it is stopped.
  std::this_thread::sleep_for(300ms);
  app().stop_tasks();
  // The database stays (its last connection took its two WAL files away when it closed).
  EXPECT_TRUE(fs::exists(state_db_path(user()).value()));
}

TEST_F(Logout, ADatabaseThatCannotBeRemovedIsReported) {
  auto store = use_memory_store();
  state().config.lock()->username = user();
  const fs::path database = state_db_path(user()).value();
  // A folder in the database's place, with something in it: it cannot be removed as a file.
  write_file(database / "occupé", "x");
  ASSERT_TRUE(logout_command(app(), services()));
  const std::vector<std::string> logged = log_messages();
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_TRUE(
      logged[0].starts_with("déconnexion : base locale non effacée : " + database.string() + ": "))
      << logged[0];
  EXPECT_EQ(logged[1], "déconnecté");
}

TEST_F(Logout, ActsOnTheStoppedSessionsAccountWhateverTheSettingsName) {
  auto store = use_memory_store();
  sign_in_state();
  state().config.lock()->username = "autre";  // edited by hand meanwhile; its key file is there
  ASSERT_TRUE(logout_command(app(), services()));
  // demo's session stopped: demo's key, key file and database go.
  EXPECT_FALSE(load_key_bundle(*store, user()));
  EXPECT_FALSE(fs::exists(key_file_path(user()).value()));
  EXPECT_FALSE(any_exists(database_files(user())));
  EXPECT_FALSE(registered());
  // The other account's stay.
  EXPECT_TRUE(load_key_bundle(*store, "autre"));
  EXPECT_TRUE(fs::exists(key_file_path("autre").value()));
  for (const fs::path& path : database_files("autre")) EXPECT_TRUE(fs::exists(path)) << path;
  EXPECT_FALSE(state().config.copy().username);
}

TEST_F(Logout, WhatCannotBeUndoneIsLoggedAndTheSignOutStillSucceeds) {
  auto store = use_memory_store();
  sign_in_state();
  store->failures.remove = Error("Platform secure storage failure: refusé");
  // A registration record that cannot be read any more makes the removal fail.
  auto info = cloudfiles::sync_root_info(sync::sync_root_id(*drive()));
  ASSERT_TRUE(info && *info);
  write_file((*info)->backing_store.parent_path() / "registration.json", "{");

  ASSERT_TRUE(logout_command(app(), services()));
  const std::vector<std::string> logged = log_messages();
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_TRUE(logged[0].starts_with("déconnexion : dossier non libéré : ")) << logged[0];
  EXPECT_EQ(logged[1],
            "déconnexion : clé du compte non effacée : Platform secure storage failure: refusé");
  EXPECT_EQ(logged[2], "déconnecté");
  // The key file goes all the same, and so does the database.
  EXPECT_FALSE(fs::exists(key_file_path(user()).value()));
  EXPECT_FALSE(any_exists(database_files(user())));
}

TEST_F(Logout, ARefreshAndAHandOffBegunBeforeItKeepNothingAfterIt) {
  auto store = use_memory_store();
  sign_in_state();
  state().account.replace(std::nullopt);
  auto released = std::make_shared<std::atomic<bool>>(false);
  const std::size_t reads = service().log().matching("GET", "/v1/me").size();
  const std::size_t deposits = service().log().matching("POST", "/v1/auth/handoff").size();
  service().faults().add(
      {.method = "GET", .path = "/v1/me", .fault = {.until_released = released}});
  service().faults().add(
      {.method = "POST", .path = "/v1/auth/handoff", .fault = {.until_released = released}});
  auto refresh = std::async(std::launch::async, [&] { refresh_account(app(), {}); });
  auto web =
      std::async(std::launch::async, [&] { open_web_with_handoff(app(), services(), "/", {}); });
  ASSERT_TRUE(service().log().wait_for_matching("GET", "/v1/me", reads + 1, kSessionPatience));
  ASSERT_TRUE(service().log().wait_for_matching("POST", "/v1/auth/handoff", deposits + 1,
                                                kSessionPatience));

  ASSERT_TRUE(logout_command(app(), services()));
  released->store(true);
  refresh.get();
  web.get();
  // Both answers came, for a session that is no longer there: neither is kept.
  EXPECT_FALSE(state().account.copy());
  EXPECT_EQ(opened_urls(), std::vector<std::string>{"https://web.test/"});
  EXPECT_EQ(log_messages(), std::vector<std::string>{"déconnecté"});
}

// The web page is asked for once the sign-out began its turn, and gets the slot before it: it
// copies the session the sign-out then takes out, and its deposit ends after the sign-out.
TEST_F(Logout, AHandOffThatCopiedTheSessionBeforeItWasTakenOutKeepsNothing) {
  use_memory_store();
  sign_in_state();
  auto released = std::make_shared<std::atomic<bool>>(false);
  const std::size_t deposits = service().log().matching("POST", "/v1/auth/handoff").size();
  service().faults().add(
      {.method = "POST", .path = "/v1/auth/handoff", .fault = {.until_released = released}});
  std::optional<SessionSlot::Guard> slot = lock_session(state());
  const std::uint64_t turn = state().turns.current();
  auto signing_out =
      std::async(std::launch::async, [&] { return logout_command(app(), services()); });
  while (state().turns.current() == turn) std::this_thread::sleep_for(5ms);

  TestWorkers workers;
  std::promise<void> opened;
  open_web_later(app().shared_from_this(), std::make_shared<const SessionServices>(services()),
                 workers.work(), {}, [&] { opened.set_value(); });
  slot.reset();
  ASSERT_TRUE(service().log().wait_for_matching("POST", "/v1/auth/handoff", deposits + 1,
                                                kSessionPatience));
  ASSERT_EQ(signing_out.wait_for(kSessionPatience), std::future_status::ready);
  ASSERT_TRUE(signing_out.get());
  released->store(true);
  ASSERT_EQ(opened.get_future().wait_for(kSessionPatience), std::future_status::ready);
  EXPECT_EQ(opened_urls(), std::vector<std::string>{"https://web.test/"});
}

TEST_F(Logout, AFailedSaveIsTheAnswerAndTheStatusStaysAsItWas) {
  auto store = use_memory_store();
  sign_in_state();
  fs::remove_all(config_path().parent_path());
  write_file(config_path().parent_path(), "un fichier à la place du dossier");
  Config without_user = state().config.copy();
  without_user.username.reset();
  const Result<ConfigSaved> expected = save_config(without_user);
  ASSERT_FALSE(expected);

  auto signed_out = logout_command(app(), services());
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error().chain_text(), expected.error().chain_text());
  // Done before the save: the session, the registration, the key and the database are gone,
  // and the user name is gone from memory.
  EXPECT_FALSE(**lock_session(state()));
  EXPECT_FALSE(registered());
  EXPECT_TRUE(store->entries.empty());
  EXPECT_FALSE(any_exists(database_files(user())));
  EXPECT_FALSE(state().config.copy().username);
  // Not done after it.
  EXPECT_TRUE(state().account.copy());
  EXPECT_EQ(state().status.copy(), (StatusPair{"ok", "À jour"}));
  EXPECT_TRUE(log_messages().empty());
}

}  // namespace
}  // namespace velto::app::testing
