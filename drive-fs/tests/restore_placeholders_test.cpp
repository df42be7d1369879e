// Placeholders the root lost are recreated from the state database at start-up, except those
// whose deletion waits in the queue; placeholders a committed change batch left behind are
// settled first.
#include "drive-fs/restore_placeholders.h"

#include <gtest/gtest.h>

#include "drive-fs/placeholders.h"
#include "drive-fs/remote_sync.h"
#include "drive-fs/root_files.h"
#include "drive-fs/testing/sync_fixture.h"
#include "result_checks.h"

namespace velto::sync {
namespace {

namespace fs = std::filesystem;
using testing::ok;
using testing::SyncRootTest;

class RestorePlaceholders : public SyncRootTest {
 protected:
  // Remote: Photos/ (a.jpg, 2024/ (c.jpg)), Vieux/ (v.txt), Lien/ (l.txt), notes.txt.
  void SetUp() override {
    SyncRootTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string root = drive().root_folder_id();
    ids_["Photos"] = remote_folder(root, "Photos");
    ids_["Photos\\a.jpg"] = remote_file(ids_["Photos"], "a.jpg", as_bytes("a"));
    ids_["Photos\\2024"] = remote_folder(ids_["Photos"], "2024");
    ids_["Photos\\2024\\c.jpg"] = remote_file(ids_["Photos\\2024"], "c.jpg", as_bytes("c"));
    ids_["Vieux"] = remote_folder(root, "Vieux");
    ids_["Vieux\\v.txt"] = remote_file(ids_["Vieux"], "v.txt", as_bytes("v"));
    ids_["Lien"] = remote_folder(root, "Lien");
    ids_["Lien\\l.txt"] = remote_file(ids_["Lien"], "l.txt", as_bytes("l"));
    ids_["notes.txt"] = remote_file(root, "notes.txt", as_bytes("notes"));
    ok(list_remote_tree(provider()));
    sinks_->clear();
  }

  // Removes the local copy without telling the service, as if it went while nothing was
  // connected.
  void lose(const std::string& path) {
    std::vector<std::string> all;
    for (const auto& [known, id] : ids_) all.push_back(id);
    provider().ignore_items(all);
    ok(remove_tree(root_, path));
    provider().stop_ignoring(all);
  }
  void queue_deletion(const std::string& path, bool is_folder) {
    ok(provider().with_db(
        [&](state::StateDb& db) { return db.queue_pending_delete(ids_.at(path), is_folder); }));
  }

  std::map<std::string, std::string> ids_;
};

TEST_F(RestorePlaceholders, WhatTheRootLostComesBackButNotWhatWasDeletedHere) {
  lose("notes.txt");
  lose("Photos\\2024");
  lose("Photos\\a.jpg");
  queue_deletion("Photos\\a.jpg", false);
  lose("Vieux\\v.txt");
  queue_deletion("Vieux\\v.txt", false);
  lose("Vieux");
  queue_deletion("Vieux", true);
  // A user's link in place of a folder: nothing is made where it leads.
  const fs::path outside = scratch_.path() / "dehors";
  fs::create_directories(outside);
  lose("Lien");
  fs::create_directory_symlink(outside, at("Lien"));
  // A row whose name the system refuses: logged, and the walk goes on.
  const std::string long_name = "zz" + std::string(300, 'x');
  ok(provider().with_db([&](state::StateDb& db) {
    return db.upsert_item({.id = "00000000-0000-4000-8000-000000000001",
                           .is_folder = false,
                           .parent_id = drive().root_folder_id(),
                           .name = long_name,
                           .size = 1,
                           .remote_ts = 1,
                           .synced = std::nullopt,
                           .rule = std::nullopt});
  }));

  ok(restore_missing_placeholders(provider()));
  for (const auto* path : {"notes.txt", "Photos\\2024", "Photos\\2024\\c.jpg"}) {
    const auto info = ok(placeholder_info(at(path)));
    ASSERT_TRUE(info) << path;
    EXPECT_EQ(info->item_id, ids_.at(path)) << path;
  }
  EXPECT_FALSE(fs::exists(at("Photos\\a.jpg")));
  EXPECT_FALSE(fs::exists(at("Vieux")));
  EXPECT_TRUE(fs::is_symlink(at("Lien")));
  EXPECT_TRUE(fs::is_empty(outside));
  const auto lines = sinks_->lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with(long_name + " : Lecture de ")) << lines[0];
}

// The database took a change batch and the client was killed before its local steps: a
// rename, a deletion and a new version are made here at the start.
TEST_F(RestorePlaceholders, WhatACommittedBatchLeftUndoneIsMadeHere) {
  const auto row_of = [&](const std::string& path) {
    auto row = ok(provider().get_item(ids_.at(path)));
    EXPECT_TRUE(row) << path;
    return row.value_or(state::ItemRecord{});
  };
  state::ItemRecord renamed = row_of("notes.txt");
  renamed.name = "notes renommées.txt";
  state::ItemRecord version = row_of("Vieux\\v.txt");
  version.id = "00000000-0000-4000-8000-000000000002";
  ok(provider().with_db([&](state::StateDb& db) -> Result<void> {
    VELTO_TRY(db.upsert_item(renamed));
    VELTO_TRY(db.delete_subtree(ids_.at("Lien\\l.txt")));
    VELTO_TRY(db.delete_subtree(ids_.at("Vieux\\v.txt")));
    return db.upsert_item(version);
  }));

  ok(restore_missing_placeholders(provider()));
  const std::map<std::string, std::string> expected = {
      {"notes renommées.txt", ids_.at("notes.txt")},
      {"Vieux\\v.txt", version.id},
      {"Photos\\a.jpg", ids_.at("Photos\\a.jpg")}};
  for (const auto& [path, id] : expected) {
    const auto info = ok(placeholder_info(at(path)));
    ASSERT_TRUE(info) << path;
    EXPECT_EQ(info->item_id, id) << path;
  }
  EXPECT_FALSE(fs::exists(at("notes.txt")));
  EXPECT_FALSE(fs::exists(at("Lien\\l.txt")));
  EXPECT_TRUE(fs::is_directory(at("Lien")));
  EXPECT_EQ(sinks_->lines(), std::vector<std::string>{});
}

TEST_F(RestorePlaceholders, NothingToDoBeforeTheFirstListing) {
  ok(provider().with_db(
      [&](state::StateDb& db) { return db.delete_subtree(drive().root_folder_id()); }));
  ASSERT_EQ(ok(provider().get_root_item()), std::nullopt);
  ok(restore_missing_placeholders(provider()));
  EXPECT_EQ(sinks_->lines(), std::vector<std::string>{});
}

}  // namespace
}  // namespace velto::sync
