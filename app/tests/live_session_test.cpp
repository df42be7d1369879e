// The session's commands and sign-out on a session opened as the program opens it: a mounted
// root, the running engine, the account's files on the development service.
#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "app/folders.h"
#include "app/key_bundle_storage.h"
#include "app/session.h"
#include "app/session_commands.h"
#include "drive-core/drive/remote_items.h"
#include "drive-core/drive/upload.h"
#include "platform/cloudfiles/sync_root_registry.h"
#include "platform/cloudfiles/testing/cloudfiles_fixture.h"
#include "session_commands_fixture.h"

namespace velto::app::testing {
namespace {

namespace fs = std::filesystem;

// Waits (at most kSessionPatience) until `done` holds.
bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kSessionPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The size of the names of `path`'s extended attributes: 0 for a plain file, which carries none of
// the layer's.
ssize_t attribute_bytes(const fs::path& path) { return ::listxattr(path.c_str(), nullptr, 0); }

// The state attribute the layer shows on an entry of the mounted root ("dehydrated in-sync",
// "hydrated in-sync", …); empty when it cannot be read.
std::string state_attribute(const fs::path& path) {
  std::string value(64, '\0');
  const ssize_t size =
      ::getxattr(path.c_str(), "user.cloudfiles.state", value.data(), value.size());
  value.resize(size < 0 ? 0 : static_cast<std::size_t>(size));
  return value;
}

bool hydrated(const fs::path& path) { return state_attribute(path).starts_with("hydrated"); }

class LiveSession : public SessionCommandsTest {
 protected:
  void SetUp() override {
    SessionCommandsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(drive());
    const std::string top = drive()->root_folder_id();
    remote_file(top, "a.txt", "abc");
    auto docs = drive::create_folder(*drive(), top, "Docs");
    ASSERT_TRUE(docs) << docs.error().chain_text();
    remote_file(*docs, "note.txt", "bonjour");

    root_ = home_root();
    state().config.lock()->username = user();
    state().config.lock()->root = root_;
    ASSERT_TRUE(store_key_bundle(*services().store, user(), drive()->bundle()));
    auto opened =
        open_account_session(app(), services(), drive(), root_, state().turns.current(), {});
    ASSERT_TRUE(opened) << opened.error().chain_text();
    ASSERT_TRUE(wait_for_status({"ok", "À jour"})) << state().status.copy().text;
  }

  void remote_file(const std::string& parent, const std::string& name, std::string_view text) {
    const fs::path source = environment().root() / "envoi.tmp";
    std::ofstream(source, std::ios::binary) << text;
    auto sent = drive::send_file(*drive(), {.parent_id = parent,
                                            .name = name,
                                            .path = source,
                                            .mime = "text/plain",
                                            .modified = 1'700'000'000});
    ASSERT_TRUE(sent) << sent.error().chain_text();
  }

  fs::path root_;
};

TEST_F(LiveSession, TheRootListsWhatTheEngineListedAndALocalRuleHydratesAFile) {
  auto listed = list_command(state(), "");
  ASSERT_TRUE(listed) << listed.error().chain_text();
  EXPECT_EQ(listed->dump(),
            R"([{"availability":"cloud","effective":"cloud","is_folder":true,"name":"Docs",)"
            R"("rule":null,"size":0},)"
            R"({"availability":"cloud","effective":"cloud","is_folder":false,"name":"a.txt",)"
            R"("rule":null,"size":3}])");
  auto unknown = list_command(state(), "Rien");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().chain_text(), "Rien inconnu");

  ASSERT_EQ(state_attribute(root_ / "a.txt"), "dehydrated in-sync");
  ASSERT_TRUE(set_rule_command(state(), "a.txt", "local"));
  EXPECT_TRUE(eventually([&] { return hydrated(root_ / "a.txt"); }));
  EXPECT_EQ(state_attribute(root_ / "Docs" / "note.txt"), "dehydrated in-sync");
  // The rule is stored: the listing shows it, with the content here.
  EXPECT_TRUE(eventually([&] {
    auto again = list_command(state(), "");
    return again && again->size() == 2 && (*again)[1]["rule"] == "local" &&
           (*again)[1]["availability"] == "local";
  }));
}

TEST_F(LiveSession, SignOutGivesTheFilesBackAndRemovesWhatBelongsToTheAccount) {
  // Another program reads it: its content comes to the computer (the program's own reads never
  // fetch).
  auto read = cloudfiles::testing::run_program("cat '" + (root_ / "a.txt").string() + "'");
  ASSERT_EQ(read.status, 0) << read.output;
  ASSERT_EQ(read.output, "abc");
  ASSERT_TRUE(hydrated(root_ / "a.txt"));
  std::ofstream(root_ / "à moi.txt", std::ios::binary) << "mien";
  ASSERT_TRUE(is_mounted(root_));
  const std::string id = sync::sync_root_id(*drive());

  auto signed_out = logout_command(app(), services());
  ASSERT_TRUE(signed_out) << signed_out.error().chain_text();

  EXPECT_FALSE(**lock_session(state()));
  EXPECT_FALSE(is_mounted(root_));
  auto info = cloudfiles::sync_root_info(id);
  ASSERT_TRUE(info);
  EXPECT_FALSE(*info);
  // Plain entries now: the file that was here with its content, the folder, the user's own
  // file; what never came to the computer is gone.
  EXPECT_EQ(file_text(root_ / "a.txt"), "abc");
  EXPECT_EQ(attribute_bytes(root_ / "a.txt"), 0);
  EXPECT_TRUE(fs::is_directory(root_ / "Docs"));
  EXPECT_FALSE(fs::exists(root_ / "Docs" / "note.txt"));
  EXPECT_EQ(file_text(root_ / "à moi.txt"), "mien");

  const fs::path db = state_db_path(user()).value();
  for (const char* suffix : {"", "-wal", "-shm"}) {
    EXPECT_FALSE(fs::exists(fs::path(db.native() + suffix))) << suffix;
  }
  EXPECT_FALSE(load_key_bundle(*services().store, user()));
  EXPECT_EQ(state().status.copy(), (StatusPair{"", ""}));
  EXPECT_EQ(log_messages().back(), "déconnecté");
}

}  // namespace
}  // namespace velto::app::testing
