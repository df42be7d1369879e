// The provider's locked database operations on a real database file, and the walks and reads
// the provider makes over it.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>

#include "drive-core/base/testing/scratch_folder.h"
#include "drive-core/sqlite/connection.h"
#include "drive-fs/sync_paths.h"
#include "drive-fs/sync_provider.h"
#include "result_checks.h"

namespace velto::sync {
namespace {

using state::ItemRecord;
using state::Rule;
using state::SyncedCopy;
using testing::ok;

// A parent of std::nullopt makes a top row, as the tests do for "root". The row starts without a
// synced copy or a rule of its own, so whatever a test later reads there was written by the call
// under test.
ItemRecord folder_row(std::string id, std::optional<std::string> parent, std::string name) {
  return {.id = std::move(id),
          .is_folder = true,
          .parent_id = std::move(parent),
          .name = std::move(name),
          .size = 0,
          .remote_ts = 0,
          .synced = std::nullopt,
          .rule = std::nullopt};
}

// Size 5 and remote_ts 100 are deliberately unlike what the tests record later: a row still
// holding 100 would fail the checks that remote_ts is close to the present.
ItemRecord file_row(std::string id, std::string parent, std::string name) {
  return {.id = std::move(id),
          .is_folder = false,
          .parent_id = std::move(parent),
          .name = std::move(name),
          .size = 5,
          .remote_ts = 100,
          .synced = std::nullopt,
          .rule = std::nullopt};
}

// The time is in seconds since 1970 and may be negative, which RecordingRows uses to get a date
// before the epoch.
cloudfiles::EntryAttributes metadata(std::uint64_t size, std::int64_t mtime) {
  cloudfiles::EntryAttributes attributes;
  attributes.size = size;
  attributes.last_write = std::chrono::system_clock::from_time_t(mtime);
  return attributes;
}

class ProviderDatabase : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = state::open_state_db(path());
    ASSERT_TRUE(db) << db.error().chain_text();
    // No drive is given, so tests on this fixture must keep to operations that work on the
    // database, the ignore set or the hydration threads. Only the sender of the inbox is kept; the
    // rest of what make_inbox() returns ends with this statement.
    provider_ = new_sync_provider({.root = scratch_.path() / "racine",
                                   .drive = nullptr,
                                   .db = std::move(*db),
                                   .inbox = make_inbox().sender,
                                   .log_sink = {},
                                   .status_sink = {},
                                   .control = new_sync_control()});
  }

  // Tests also open this path with a connection of their own, to change the tables behind the
  // provider's back.
  [[nodiscard]] std::filesystem::path path() const { return scratch_.file("state.db"); }
  SyncProvider& provider() { return *provider_; }
  void put(const ItemRecord& row) {
    ok(provider().with_db([&](state::StateDb& db) { return db.upsert_item(row); }));
  }
  std::optional<ItemRecord> row(std::string_view id) { return ok(provider().get_item(id)); }

  // A small tree: root ─ b/ (b1.txt) ─ a/ (a2/ ─ deep.txt, a1.txt) ─ c.txt
  void put_tree() {
    // Siblings go in out of name order (b before a, a2 before a1), so a sorted walk cannot be the
    // mere order of insertion.
    put(folder_row("root", std::nullopt, ""));
    put(folder_row("b", "root", "b"));
    put(file_row("b1", "b", "b1.txt"));
    put(folder_row("a", "root", "a"));
    put(folder_row("a2", "a", "a2"));
    put(file_row("deep", "a2", "deep.txt"));
    put(file_row("a1", "a", "a1.txt"));
    put(file_row("c", "root", "c.txt"));
  }

  // Members are destroyed in reverse order: the fixture lets go of the provider, and the database
  // it holds, before the folder containing the file goes.
  velto::testing::ScratchFolder scratch_;
  std::shared_ptr<SyncProvider> provider_;
};

// A missing row and a row without a rule give the same answer, so a caller who must tell them
// apart needs is_tracked or get_item.
TEST_F(ProviderDatabase, OwnRuleOfAMissingRowOrOfARowWithoutRuleIsNone) {
  put(folder_row("root", std::nullopt, ""));
  put(file_row("f", "root", "f.txt"));
  EXPECT_EQ(ok(provider().item_own_rule("absent")), std::nullopt);
  EXPECT_EQ(ok(provider().item_own_rule("f")), std::nullopt);
  ok(provider().set_item_rule("f", Rule::Local));
  EXPECT_EQ(ok(provider().item_own_rule("f")), Rule::Local);
}

TEST_F(ProviderDatabase, UploadedNewVersionMovesTheRowToItsNewId) {
  put(folder_row("root", std::nullopt, ""));
  put(folder_row("other", "root", "autre"));
  put(file_row("old", "root", "ancien.txt"));
  ok(provider().set_item_rule("old", Rule::Local));

  // The two times differ on purpose: the synced copy must take its size from the metadata (42) but
  // its mtime from the last argument (1'700'000'123), not from the metadata's 1'000.
  ok(provider().record_uploaded_file("old", "new", "other", "nouveau.txt", metadata(42, 1'000),
                                     1'700'000'123));
  EXPECT_EQ(row("old"), std::nullopt);
  const auto moved = row("new");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->parent_id, "other");
  EXPECT_EQ(moved->name, "nouveau.txt");
  EXPECT_EQ(moved->size, 42);
  // remote_ts comes from the clock at the moment of recording, hence a lower bound with a minute
  // of slack instead of an exact value.
  EXPECT_GE(moved->remote_ts, static_cast<std::int64_t>(now_unix_seconds()) - 60);
  EXPECT_EQ(moved->synced, (SyncedCopy{.size = 42, .mtime = 1'700'000'123}));
  EXPECT_EQ(moved->rule, Rule::Local);
  EXPECT_FALSE(moved->is_folder);
}

TEST_F(ProviderDatabase, UploadedFileOverwritesItsRowButKeepsTheOwnRule) {
  put(folder_row("root", std::nullopt, ""));
  put(file_row("f", "root", "f.txt"));
  ok(provider().set_item_rule("f", Rule::Excluded));
  // A synced copy with other values is stored first, so that the check below proves it was
  // replaced and not merely filled in.
  ok(provider().with_db(
      [](state::StateDb& db) { return db.set_synced("f", SyncedCopy{.size = 1, .mtime = 2}); }));
  ok(provider().record_uploaded_file(std::nullopt, "f", "root", "g.txt", metadata(9, 5), 77));
  const auto written = row("f");
  ASSERT_TRUE(written);
  EXPECT_EQ(written->name, "g.txt");
  EXPECT_EQ(written->size, 9);
  EXPECT_EQ(written->synced, (SyncedCopy{.size = 9, .mtime = 77}));
  EXPECT_EQ(written->rule, Rule::Excluded);
}

// Moving "old" to the id "new" collides with the row already there. The call must fail as a whole:
// neither the move nor the new name and size may remain half done.
TEST_F(ProviderDatabase, UploadedFileWithRowsUnderBothIdsWritesNothing) {
  put(folder_row("root", std::nullopt, ""));
  put(file_row("old", "root", "ancien.txt"));
  put(file_row("new", "root", "déjà.txt"));
  const auto before_old = row("old");
  const auto before_new = row("new");
  auto recorded = provider().record_uploaded_file("old", "new", "root", "x.txt", metadata(1, 1), 1);
  ASSERT_FALSE(recorded);
  EXPECT_NE(recorded.error().chain_text().find("UNIQUE"), std::string::npos)
      << recorded.error().chain_text();
  EXPECT_EQ(row("old"), before_old);
  EXPECT_EQ(row("new"), before_new);
}

TEST_F(ProviderDatabase, RecordingRows) {
  put(folder_row("root", std::nullopt, ""));
  ok(provider().record_created_folder("root", "dossier", "Dossier"));
  // A folder recorded without a known parent is accepted and keeps an empty parent link.
  ok(provider().record_created_folder(std::nullopt, "orphelin", "Sans parent"));
  const auto made = row("dossier");
  ASSERT_TRUE(made);
  EXPECT_TRUE(made->is_folder);
  EXPECT_EQ(made->parent_id, "root");
  EXPECT_EQ(made->name, "Dossier");
  EXPECT_EQ(made->size, 0);
  EXPECT_GE(made->remote_ts, static_cast<std::int64_t>(now_unix_seconds()) - 60);
  EXPECT_EQ(made->synced, std::nullopt);
  EXPECT_EQ(row("orphelin")->parent_id, std::nullopt);

  put(file_row("f", "root", "f.txt"));
  // A date before 1970 is stored as 0: -100 becomes mtime 0, while the size is kept as given.
  ok(provider().set_synced_from_metadata("f", metadata(12, -100)));
  EXPECT_EQ(row("f")->synced, (SyncedCopy{.size = 12, .mtime = 0}));
  ok(provider().set_synced_from_metadata("f", metadata(13, 1'600'000'000)));
  EXPECT_EQ(row("f")->synced, (SyncedCopy{.size = 13, .mtime = 1'600'000'000}));
  ok(provider().clear_synced("f"));
  EXPECT_EQ(row("f")->synced, std::nullopt);
  // Clearing an absent item succeeds and must not create a row for it.
  ok(provider().clear_synced("absent"));
  EXPECT_EQ(row("absent"), std::nullopt);
}

TEST_F(ProviderDatabase, DefaultRuleAndTrackedItems) {
  EXPECT_EQ(ok(get_default_rule(provider())), Rule::Cloud);
  ok(provider().store_default_rule(Rule::Local));
  EXPECT_EQ(ok(get_default_rule(provider())), Rule::Local);
  put(folder_row("root", std::nullopt, ""));
  EXPECT_TRUE(ok(is_tracked(provider(), "root")));
  EXPECT_FALSE(ok(is_tracked(provider(), "absent")));
}

TEST_F(ProviderDatabase, SubtreeIsBreadthFirstInNameOrder) {
  put_tree();
  // One level after another: root, then its children a, b, c, then a's children a1, a2 before b's
  // b1, and last deep.
  EXPECT_EQ(ok(collect_subtree(provider(), "root")),
            (std::vector<std::string>{"root", "a", "b", "c", "a1", "a2", "b1", "deep"}));
  EXPECT_EQ(ok(collect_subtree(provider(), "a2")), (std::vector<std::string>{"a2", "deep"}));
  EXPECT_EQ(ok(collect_subtree(provider(), "c")), (std::vector<std::string>{"c"}));
  // The starting id is listed without being looked up, so an unknown id yields itself alone and
  // not an error.
  EXPECT_EQ(ok(collect_subtree(provider(), "absent")), (std::vector<std::string>{"absent"}));
}

TEST_F(ProviderDatabase, SubtreeWalkEndsOnALoopOfParentLinks) {
  put_tree();
  // The service sent parent links that go round: a2 → a → a2.
  auto raw = sqlite::Connection::open(path());
  ASSERT_TRUE(raw) << raw.error().chain_text();
  // With a2 already under a, this closes the loop and cuts both off from root.
  ok(raw->execute("UPDATE items SET parent_id = ? WHERE id = ?", "a2", "a"));
  // Each id is taken once: a gives a1 and a2, then a2 gives a, already seen and skipped, and deep.
  EXPECT_EQ(ok(collect_subtree(provider(), "a")),
            (std::vector<std::string>{"a", "a1", "a2", "deep"}));
  EXPECT_EQ(ok(collect_subtree(provider(), "a2")),
            (std::vector<std::string>{"a2", "a", "deep", "a1"}));
}

TEST_F(ProviderDatabase, SubtreeWalkFailsWithTheDatabase) {
  put_tree();
  auto raw = sqlite::Connection::open(path());
  ASSERT_TRUE(raw) << raw.error().chain_text();
  // Without the table every query on items fails, and the walk must report that instead of
  // returning a shortened list.
  ok(raw->execute_batch("ALTER TABLE items RENAME TO gone"));
  EXPECT_FALSE(collect_subtree(provider(), "root"));
  EXPECT_FALSE(is_tracked(provider(), "root"));  // an error, not "untracked"
}

TEST_F(ProviderDatabase, IgnoreSet) {
  provider().ignore_items({"a", "b"});
  EXPECT_TRUE(provider().is_ignored("a"));
  provider().stop_ignoring({"a"});
  EXPECT_FALSE(provider().is_ignored("a"));
  EXPECT_TRUE(provider().is_ignored("b"));
}

TEST_F(ProviderDatabase, AnExceptionUnderTheLockEndsTheProgram) {
  // In this style the child process runs the test binary afresh instead of going on from a bare
  // fork, which matters once a process has several threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(provider().with_db([](state::StateDb&) -> int { throw std::runtime_error("x"); }),
               "exception sous le verrou de la base d'état");
}

TEST_F(ProviderDatabase, HydrationJobsAllRunOnAtMostFourThreadsAndNeverBlockThePoster) {
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  std::size_t running = 0, most = 0;
  std::vector<int> started;
  // The jobs use this function's locals by reference, hence the last wait below, until all seven
  // have started and none is running.
  for (int i = 0; i < 7; ++i) {
    // Posting returns while every thread is held.
    provider().post_hydration([&, i] {
      std::unique_lock lock(mutex);
      started.push_back(i);
      most = std::max(most, ++running);
      changed.notify_all();
      // Waiting gives up the mutex, so other jobs can enter and be counted while this one occupies
      // its thread.
      changed.wait(lock, [&] { return released; });
      --running;
      changed.notify_all();
    });
  }
  std::unique_lock lock(mutex);
  // No job can finish before the release, so once kHydrationThreads have started they are all
  // running together. The peak is then at least that number, and the last check makes it exactly
  // that.
  ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20),
                               [&] { return started.size() >= kHydrationThreads; }));
  released = true;
  changed.notify_all();
  ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20),
                               [&] { return started.size() == 7 && running == 0; }));
  EXPECT_LE(most, kHydrationThreads);
}

TEST_F(ProviderDatabase, AHydrationJobMayHoldTheProvidersLastReference) {
  std::weak_ptr<SyncProvider> weak = provider_;
  std::promise<void> released;
  // The job takes over the fixture's only reference, leaving provider_ null: provider() must not
  // be called after this line. The lambda is mutable so that it can reset its capture.
  provider().post_hydration([held = std::move(provider_), &released]() mutable {
    held.reset();  // the provider goes here, on its own hydration thread
    released.set_value();
  });
  // The promise is set only after reset() returns, so a destructor that waited for its own thread
  // to end would show up here as a time-out.
  ASSERT_EQ(released.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace velto::sync
