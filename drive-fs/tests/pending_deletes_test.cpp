// The replay of deletions queued while the service could not take them, against the
// development service and its faults: what is sent, in which order, what leaves the queue, and
// what waits for the next run.
#include "drive-fs/pending_deletes.h"

#include <gtest/gtest.h>

#include "drive-core/drive/download.h"
#include "drive-core/drive/remote_items.h"
#include "drive-core/sqlite/connection.h"
#include "drive-fs/placeholders.h"
#include "drive-fs/remote_sync.h"
#include "drive-fs/root_files.h"
#include "drive-fs/testing/sync_fixture.h"
#include "result_checks.h"

namespace velto::sync {
namespace {

namespace ds = velto::devservice;
namespace fs = std::filesystem;
using state::PendingDelete;
using testing::ok;
using testing::SyncRootTest;

class PendingDeletes : public SyncRootTest {
 protected:
  void SetUp() override {
    SyncRootTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto db = sqlite::Connection::open(scratch_.path() / "state.db",
                                       {.busy_timeout = std::chrono::seconds(5)});
    ASSERT_TRUE(db) << db.error().chain_text();
    db_.emplace(std::move(*db));
    const std::string root = drive().root_folder_id();
    folder_ = remote_folder(root, "Dossier");
    for (int i = 1; i <= 3; ++i) {
      files_.push_back(remote_file(root, "f" + std::to_string(i) + ".txt", as_bytes("x")));
    }
  }

  // Queues the deletions in this order (their queue times one second apart).
  void queue(const std::vector<PendingDelete>& rows) {
    std::int64_t at = 1'000;
    for (const auto& row : rows) {
      ok(provider().with_db(
          [&](state::StateDb& db) { return db.queue_pending_delete(row.item_id, row.is_folder); }));
      ok(db_->execute("UPDATE pending SET at = ? WHERE item_id = ?", at++, row.item_id));
    }
    service().log().clear();
  }
  PendingDelete file(int n) { return {.item_id = files_.at(n - 1), .is_folder = false}; }
  PendingDelete folder() { return {.item_id = folder_, .is_folder = true}; }

  std::vector<PendingDelete> pending() { return ok(provider().list_pending_deletes()); }
  std::vector<std::string> deletions() {
    std::vector<std::string> out;
    for (const auto& entry : service().log().entries()) {
      if (entry.method == "DELETE") out.push_back(entry.path);
    }
    return out;
  }
  // Whether the service still has the file.
  bool remote_has(const PendingDelete& row) {
    const auto read = drive::fetch_file_meta(drive(), row.item_id);
    return read.has_value();
  }

  std::optional<sqlite::Connection> db_;  // a second connection to the state database
  std::string folder_;
  std::vector<std::string> files_;
};

TEST_F(PendingDeletes, AnEmptyQueueSendsNothing) {
  service().log().clear();
  ok(replay_pending_deletes(provider()));
  EXPECT_EQ(service().log().size(), 0u);
}

TEST_F(PendingDeletes, EachRowGoesToItsKindsPathOldestFirstAndLeavesTheQueue) {
  // The local state is not looked at: the row says what to send.
  queue({file(2), folder(), file(1)});
  ok(replay_pending_deletes(provider()));
  EXPECT_EQ(deletions(),
            (std::vector<std::string>{"/v1/files/" + files_[1], "/v1/folders/" + folder_,
                                      "/v1/files/" + files_[0]}));
  EXPECT_EQ(pending(), std::vector<PendingDelete>{});
  EXPECT_FALSE(remote_has(file(1)));
  EXPECT_TRUE(remote_has(file(3)));
  EXPECT_EQ(sinks_->lines(), std::vector<std::string>{});
}

TEST_F(PendingDeletes, AnItemAlreadyGoneLeavesTheQueue) {
  ok(drive::delete_file(drive(), files_[0]));
  queue({file(1), file(2)});
  ok(replay_pending_deletes(provider()));
  EXPECT_EQ(deletions().size(), 2u);
  EXPECT_EQ(pending(), std::vector<PendingDelete>{});
  EXPECT_EQ(sinks_->lines(), std::vector<std::string>{});
}

TEST_F(PendingDeletes, AFailureThatMayPassEndsTheRunQuietly) {
  struct Case {
    std::string name;
    ds::Fault fault;
  };
  const std::vector<Case> cases = {
      {"connexion coupée", {.drop_connection = true}},
      {"service indisponible", {.status = 503, .code = "UNAVAILABLE"}},
      {"erreur interne", {.status = 500, .code = "INTERNAL_ERROR"}},
      {"trop de requêtes",
       {.status = 429, .code = "RATE_LIMITED", .headers = {{"retry-after", "3"}}}},
      {"délai de requête", {.status = 408, .code = "REQUEST_TIMEOUT"}},
      // Refused again after the renewed sign-in: a matter of the session, not of this item.
      {"session refusée", {.status = 401, .code = "TOKEN_INVALID"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    queue({file(1), file(2), file(3)});
    // Every instance fails the second row alike.
    service().faults().add({.method = "DELETE",
                            .path = "/v1/files/" + files_[1],
                            .times = std::nullopt,
                            .fault = c.fault});
    ok(replay_pending_deletes(provider()));
    EXPECT_EQ(pending(), (std::vector<PendingDelete>{file(2), file(3)}));
    EXPECT_EQ(sinks_->lines(), std::vector<std::string>{});
    for (const auto& path : deletions()) EXPECT_NE(path, "/v1/files/" + files_[2]);
    service().faults().clear();
    ok(provider().with_db([&](state::StateDb& db) -> Result<void> {
      for (const auto& row : VELTO_TRY(db.list_pending_deletes())) {
        VELTO_TRY(db.remove_pending(row.item_id));
      }
      return {};
    }));
  }
}

TEST_F(PendingDeletes, ARefusalAboutOneItemIsLoggedAndTheRunGoesOn) {
  // The root folder itself, which the service never deletes, between two good rows.
  queue({file(1), {.item_id = drive().root_folder_id(), .is_folder = true}, file(2)});
  ok(replay_pending_deletes(provider()));
  EXPECT_EQ(deletions().size(), 3u);
  EXPECT_EQ(pending(), std::vector<PendingDelete>{});
  EXPECT_FALSE(remote_has(file(1)));
  EXPECT_FALSE(remote_has(file(2)));
  ASSERT_EQ(sinks_->lines().size(), 1u);
  EXPECT_TRUE(sinks_->lines()[0].starts_with(
      "suppression refusée par le cloud : " + drive().root_folder_id() + " ("))
      << sinks_->lines()[0];
}

TEST_F(PendingDeletes, AFileWhoseDeletionIsRefusedComesBackAsTheCloudFileItStillIs) {
  ok(list_remote_tree(provider()));
  const fs::path path = at("f1.txt");
  ASSERT_TRUE(fs::exists(path));
  // Read here once, then removed while the service was out of reach.
  cloudfiles::EntryAttributes copy;
  copy.size = 1;
  ok(provider().set_synced_from_metadata(files_[0], copy));
  provider().ignore_items({files_[0]});
  ok(remove_file(root_, "f1.txt"));
  provider().stop_ignoring({files_[0]});
  queue({file(1)});
  service().faults().add({.method = "DELETE",
                          .path = "/v1/files/{id}",
                          .fault = {.status = 403, .code = "FORBIDDEN", .message = "interdit"}});

  ok(replay_pending_deletes(provider()));
  EXPECT_EQ(pending(), std::vector<PendingDelete>{});
  EXPECT_TRUE(remote_has(file(1)));
  // Not shown as a file of this computer that is gone: a cloud file again.
  const auto row = ok(provider().get_item(files_[0]));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->synced, std::nullopt);
  const auto info = ok(placeholder_info(path));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->item_id, files_[0]);
  EXPECT_FALSE(info->hydrated);
}

// The change feed brought an item into folders whose deletions are queued, before anything
// placed it here: the folders holding it keep it, up to the first one that is not queued.
TEST_F(PendingDeletes, AnItemTheFeedBroughtKeepsTheQueuedFoldersHoldingIt) {
  const std::string below = remote_folder(folder_, "Sous");
  const std::string brought = remote_file(below, "nouveau.txt", as_bytes("x"));
  ok(list_remote_tree(provider()));
  const PendingDelete sub{.item_id = below, .is_folder = true};
  struct Case {
    std::string name;
    std::vector<PendingDelete> queued;
    std::vector<PendingDelete> left;
  };
  const std::vector<Case> cases = {
      {"chaque dossier au-dessus en attente", {file(1), folder(), sub}, {file(1)}},
      // Not queued: a folder excluded here, say, whose items nothing here placed. The removal
      // of the folder above never reached them, and it still takes them.
      {"le dossier qui le tient n'est pas en attente", {folder(), file(2)}, {folder(), file(2)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    queue(c.queued);
    sinks_->clear();
    ok(spare_folders_receiving(provider(), brought));
    EXPECT_EQ(pending(), c.left);
    EXPECT_EQ(sinks_->lines().size(), c.queued.size() - c.left.size());
    for (const auto& line : sinks_->lines()) {
      EXPECT_TRUE(line.ends_with("abandonnée : le dossier a reçu des éléments depuis")) << line;
    }
    EXPECT_EQ(service().log().size(), 0u);
    for (const auto& row : pending()) ok(provider().remove_pending(row.item_id));
  }
}

TEST_F(PendingDeletes, ADatabaseFailureEndsTheRunWithItsError) {
  queue({file(1), file(2)});
  ok(db_->execute_batch(
      "CREATE TRIGGER refus BEFORE DELETE ON pending BEGIN SELECT RAISE(ABORT, 'refus'); END"));
  auto failed = replay_pending_deletes(provider());
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("refus"), std::string::npos) << failed.error().message();
  // The first deletion reached the service; its row stays, and the second was not sent.
  EXPECT_EQ(deletions(), std::vector<std::string>{"/v1/files/" + files_[0]});
  EXPECT_EQ(pending(), (std::vector<PendingDelete>{file(1), file(2)}));
}

}  // namespace
}  // namespace velto::sync
