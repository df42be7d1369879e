// Starting a sync root as a session opening does: from a signed-in drive to a running engine on
// a mounted root, and what each failure leaves behind.
#include "drive-fs/sync_root_start.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "drive-core/drive/remote_items.h"
#include "drive-fs/testing/sync_fixture.h"
#include "platform/cloudfiles/sync_root_registry.h"
#include "result_checks.h"

namespace velto::sync {
namespace {

namespace fs = std::filesystem;
using cloudfiles::testing::kPatience;
using cloudfiles::testing::quoted;
using cloudfiles::testing::run_program;
using cloudfiles::testing::write_file;
using testing::ok;

// Relies on the exit status of `mountpoint`, so a path that does not exist also counts as not
// mounted.
bool is_mounted(const fs::path& path) {
  return run_program("mountpoint -q " + quoted(path)).status == 0;
}

// What a registration holds, comparable.
using Registered = std::optional<std::pair<cloudfiles::SyncRootRegistration, fs::path>>;

// A file that cannot be opened reads as empty text, so a caller comparing contents must first
// check that it got some.
std::string text_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Each test gets its own scratch folder, drive and recording sinks. Sessions and roots are noted
// as they are made, so the tear-down can undo a test that stopped halfway.
class SyncRootStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tear-down still runs after a skip; it then finds no sessions, no roots and an empty
    // `drive_`, which it handles.
    if (auto reason = cloudfiles::testing::fuse_unavailable_reason(); !reason.empty()) {
      GTEST_SKIP() << "Montages FUSE impossibles ici : " << reason;
    }
    cloudfiles::testing::use_data_folder(scratch_.path() / "data");
    drive_.emplace();
    ASSERT_TRUE(drive_->drive());
  }

  // The order matters: engines stop while their mounts and drive still exist, then the mounts are
  // detached, and the drive goes last.
  void TearDown() override {
    for (ActiveSession& session : sessions_) stop_engine(std::move(session));
    for (const fs::path& root : roots_) cloudfiles::testing::detach_mount(root);
    drive_.reset();
  }

  SyncRootStart start_of(const fs::path& root) {
    // Noted before the start is tried, so a root is detached even when its start fails after
    // mounting it.
    roots_.push_back(root);
    cloudfiles::ConnectOptions connect;
    connect.no_progress_timeout = std::chrono::seconds(10);
    // Two calls with the same root share the drive, database path and sinks and differ only in
    // their control, which is how the tests below model a restart.
    return {.drive = drive_->drive(),
            .root = root,
            .state_db = scratch_.path() / "state.db",
            .log_sink = sinks_->log_sink(),
            .status_sink = sinks_->status_sink(),
            .control = new_sync_control(),
            .recycle_bin_uri = "https://web.test/",
            .connect = connect};
  }

  // Starts and keeps the session for the tear-down; false when the start failed the test.
  bool start(SyncRootStart parts) {
    Result<ActiveSession> started = start_sync_root(std::move(parts));
    if (!started) {
      ADD_FAILURE() << started.error().chain_text();
      return false;
    }
    sessions_.push_back(std::move(*started));
    return true;
  }

  void stop_all() {
    for (ActiveSession& session : sessions_) stop_engine(std::move(session));
    // Stopping moves the sessions out but leaves their emptied objects in the vector; without the
    // clear, the tear-down would stop them a second time.
    sessions_.clear();
  }

  // Looked up by the drive's id, not by a root path. A record that cannot be read fails the test
  // through `ok`, whereas a missing one is just `nullopt`.
  Registered registered() {
    auto info = ok(cloudfiles::sync_root_info(sync_root_id(*drive_->drive())));
    if (!info) return std::nullopt;
    return std::pair(info->registration, info->backing_store);
  }

  // Waits until the engine reported `status`.
  bool wait_for_status(const SyncStatus& status) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      // Scans every status recorded so far, so one reported before the call counts too. After a
      // restart on the same sinks, an old status would satisfy the wait.
      for (const SyncStatus& seen : sinks_->statuses()) {
        if (seen == status) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Declared first, hence destroyed last, after the members that may still use files in it.
  velto::testing::ScratchFolder scratch_;
  std::optional<testing::ServiceDrive> drive_;
  std::shared_ptr<testing::RecordingSinks> sinks_ = std::make_shared<testing::RecordingSinks>();
  std::vector<ActiveSession> sessions_;
  std::vector<fs::path> roots_;
};

TEST_F(SyncRootStartTest, AMissingRootIsCreatedRegisteredMountedAndSynchronised) {
  // Created before the start, so the engine's first synchronisation has something to bring down.
  ok(drive::create_folder(*drive_->drive(), drive_->drive()->root_folder_id(), "Distant"));
  // The parent "profil" does not exist either: the start has to create the whole path.
  const fs::path root = scratch_.path() / "profil" / "Velto-Drive";
  ASSERT_TRUE(start(start_of(root)));

  const auto info = registered();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->first.path, root);
  EXPECT_EQ(info->first.display_name, "Velto-Drive");
  EXPECT_EQ(info->first.recycle_bin_uri, "https://web.test/");
  EXPECT_EQ(info->first.version, "0.2.1");
  EXPECT_EQ(info->first.icon, ok(cloudfiles::executable_path()).native() + ",0");
  EXPECT_TRUE(is_mounted(root));
  EXPECT_TRUE(fs::exists(scratch_.path() / "state.db"));

  // The engine runs on the connected root: its start-up brings the remote folder down.
  ASSERT_TRUE(wait_for_status(status::UpToDate{}));
  // Checked after the wait, once the engine has surely reported; `front()` on an empty list would
  // be undefined.
  EXPECT_EQ(sinks_->statuses().front(), SyncStatus(status::Starting{}));
  EXPECT_TRUE(fs::is_directory(root / "Distant"));

  // Stopping the session disconnects the root; the registration outlives it.
  stop_all();
  EXPECT_FALSE(is_mounted(root));
  EXPECT_EQ(registered(), info);
}

TEST_F(SyncRootStartTest, ARootThatCannotBeCreatedNamesThePathAsGiven) {
  write_file(scratch_.path() / "fichier", "x");
  // The file itself, and a folder below it.
  for (const fs::path& root :
       {scratch_.path() / "fichier", scratch_.path() / "fichier" / "Drive"}) {
    Result<ActiveSession> refused = start_sync_root(start_of(root));
    ASSERT_FALSE(refused) << root;
    EXPECT_EQ(refused.error().chain_text(), "Création de " + root.native() + ": Not a directory");
  }
  // Neither a registration nor a database exists, which shows that creating the root comes before
  // both.
  EXPECT_EQ(registered(), std::nullopt);
  EXPECT_FALSE(fs::exists(scratch_.path() / "state.db"));
}

TEST_F(SyncRootStartTest, ADatabaseThatCannotOpenLeavesTheRegistrationTheNextStartKeeps) {
  const fs::path root = scratch_.path() / "Velto-Drive";
  // A folder stands where the database file should be, so opening it fails.
  fs::create_directories(scratch_.path() / "dossier.db");
  SyncRootStart unopenable = start_of(root);
  unopenable.state_db = scratch_.path() / "dossier.db";
  ASSERT_FALSE(start_sync_root(std::move(unopenable)));
  const auto kept = registered();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->first.path, root);
  EXPECT_FALSE(is_mounted(root));
  // The record lies beside the backing store. Its raw text is compared as well as its parsed
  // fields, so a rewrite that changed only the formatting would show.
  const std::string record = text_of(kept->second.parent_path() / "registration.json");
  ASSERT_FALSE(record.empty());

  ASSERT_TRUE(start(start_of(root)));
  EXPECT_EQ(registered(), kept);
  EXPECT_EQ(text_of(kept->second.parent_path() / "registration.json"), record);
  EXPECT_TRUE(is_mounted(root));
}

TEST_F(SyncRootStartTest, AWatcherThatFailsDisconnectsTheRootAndNoEngineStarts) {
  const fs::path root = scratch_.path() / "Velto-Drive";
  SyncRootStart parts = start_of(root);
  // Replaces the real watcher with one that fails, the only way this start differs from a normal
  // one.
  parts.start_watcher = [](const fs::path&,
                           Sender) -> Result<std::unique_ptr<cloudfiles::FileWatcher>> {
    return fail("Surveillance refusée");
  };
  Result<ActiveSession> refused = start_sync_root(std::move(parts));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain_text(), "Surveillance refusée");
  EXPECT_FALSE(is_mounted(root));
  // The registration and database were made before the watcher and remain; only the mount is
  // undone. The empty status list shows no engine ran, since a running one reports `Starting`
  // first.
  EXPECT_TRUE(registered());
  EXPECT_TRUE(fs::exists(scratch_.path() / "state.db"));
  EXPECT_TRUE(sinks_->statuses().empty());
}

TEST_F(SyncRootStartTest, AnUnreadableRegistrationIsReplaced) {
  const fs::path root = scratch_.path() / "Velto-Drive";
  ASSERT_TRUE(start(start_of(root)));
  stop_all();
  // Read before the record is damaged, to serve as the reference for the repaired one.
  const auto first = registered();
  ASSERT_TRUE(first);
  write_file(first->second.parent_path() / "registration.json", "{pas du json");
  // Confirms that the damaged record gives an error and not "no registration", so the next start
  // really meets the unreadable case.
  ASSERT_FALSE(cloudfiles::sync_root_info(sync_root_id(*drive_->drive())));

  ASSERT_TRUE(start(start_of(root)));
  // The replacement equals the first registration, including its backing store path.
  EXPECT_EQ(registered(), first);
  EXPECT_TRUE(is_mounted(root));
}

}  // namespace
}  // namespace velto::sync
