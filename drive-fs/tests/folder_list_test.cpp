// The window's folder list, read from a real state database file: order, own and effective
// rules, availability, and the paths the database does not know.
#include "drive-fs/folder_list.h"

#include <gtest/gtest.h>

#include "drive-core/base/testing/scratch_folder.h"
#include "drive-core/sqlite/connection.h"
#include "drive-fs/sync_provider.h"
#include "result_checks.h"

namespace velto::sync {
namespace {

using state::ItemRecord;
using state::Rule;
using testing::ok;

// Each test writes item rows straight into a real database file, then has list_folder_locked read
// them back through the provider. The provider gets no drive and empty sinks, so whatever a list
// shows comes from those rows. folder() and file() shape the rows, put() stores them, and listed()
// turns the entries into short strings that a test can compare in order.
class FolderList : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = state::open_state_db(scratch_.file("state.db"));
    // A fatal failure here also keeps the test body from running, so no test meets a null
    // provider_.
    ASSERT_TRUE(db) << db.error().chain_text();
    provider_ = new_sync_provider({.root = scratch_.path() / "racine",
                                   .drive = nullptr,
                                   .db = std::move(*db),
                                   .inbox = make_inbox().sender,
                                   .log_sink = {},
                                   .status_sink = {},
                                   .control = new_sync_control()});
  }

  void put(const ItemRecord& row) {
    ok(provider_->with_db([&](state::StateDb& db) { return db.upsert_item(row); }));
  }
  void folder(std::string id, std::optional<std::string> parent, std::string name,
              std::optional<Rule> rule = std::nullopt) {
    // A folder's row carries no size and no local copy. The availability shown for it has to come
    // from the files below it.
    put({.id = std::move(id),
         .is_folder = true,
         .parent_id = std::move(parent),
         .name = std::move(name),
         .size = 0,
         .remote_ts = 1,
         .synced = std::nullopt,
         .rule = rule});
  }
  // A file, with its local copy recorded when `here`.
  void file(std::string id, std::string parent, std::string name, std::int64_t size, bool here,
            std::optional<Rule> rule = std::nullopt) {
    put({.id = std::move(id),
         .is_folder = false,
         .parent_id = std::move(parent),
         .name = std::move(name),
         .size = size,
         .remote_ts = 1,
         .synced = here ? std::optional(state::SyncedCopy{.size = size, .mtime = 1}) : std::nullopt,
         .rule = rule});
  }

  // "name: rule/effective availability", "/" after a folder's name, "-" for no own rule.
  std::vector<std::string> listed(std::string_view path) {
    std::vector<std::string> lines;
    for (const auto& entry : ok(list_folder_locked(*provider_, path))) {
      lines.push_back(entry.name + (entry.is_folder ? "/" : "") + ": " +
                      std::string(entry.rule ? state::rule_text(*entry.rule) : "-") + "/" +
                      std::string(state::rule_text(entry.effective)) + " " +
                      std::string(availability_text(entry.availability)));
    }
    return lines;
  }

  // Members are destroyed in reverse order, so the fixture lets go of the provider, which holds
  // the open database, before the folder its file lies in.
  velto::testing::ScratchFolder scratch_;
  std::shared_ptr<SyncProvider> provider_;
};

TEST_F(FolderList, OrderRulesAndAvailability) {
  // The root is the row with no parent; the empty path resolves to it.
  folder("root", std::nullopt, "");
  file("b", "root", "b.txt", 3, false);
  file("a", "root", "a.TXT", 3, true, Rule::Cloud);  // here, though only in the cloud by rule
  folder("docs", "root", "Docs", Rule::Excluded);
  // Its own rule wins over the excluded parent: listed as local/local. It is not here, so Docs
  // shows as cloud.
  file("kept", "docs", "gardé.txt", 1, false, Rule::Local);
  folder("archive", "root", "archive");
  folder("empty", "archive", "vide");    // folders only below: nothing is missing
  folder("partial", "root", "Partiel");  // four files, one of them here
  folder("sub", "partial", "sous");
  for (int i = 0; i < 4; ++i) {
    // f0 and f1 go in Partiel, f2 and f3 in sous, and only f3 is here. That makes sous partial
    // with one file of two, and Partiel partial with one of four, so the count reaches below the
    // direct children.
    file("p" + std::to_string(i), i < 2 ? "partial" : "sub", "f" + std::to_string(i), 1, i == 3);
  }
  folder("cloud", "root", "Nuage");
  file("c1", "cloud", "c1", 1, false);
  // Same name once lower-cased: the database's order (its bytes) stays.
  folder("same", "root", "Pareil");
  file("upper", "same", "A.txt", 1, false);
  file("lower", "same", "a.txt", 1, false);

  // Folders come before files, and each group is sorted without regard to letter case: by bytes
  // alone, Docs would come before archive.
  EXPECT_EQ(listed(""), (std::vector<std::string>{
                            "archive/: -/cloud local",
                            "Docs/: excluded/excluded cloud",
                            "Nuage/: -/cloud cloud",
                            "Pareil/: -/cloud cloud",
                            "Partiel/: -/cloud partial",
                            "a.TXT: cloud/cloud local",
                            "b.txt: -/cloud cloud",
                        }));
  EXPECT_EQ(listed("Docs"), std::vector<std::string>{"gardé.txt: local/local cloud"});
  // An empty folder is a success with no entries, unlike an unknown path, which is an error.
  EXPECT_EQ(listed("archive\\vide"), std::vector<std::string>{});
  // The path is found in another letter case than the stored name, Pareil.
  EXPECT_EQ(listed("pareil"),
            (std::vector<std::string>{"A.txt: -/cloud cloud", "a.txt: -/cloud cloud"}));
  // Direct children only: f2 and f3 count towards the state of sous but are not listed.
  EXPECT_EQ(listed("Partiel"),
            (std::vector<std::string>{"sous/: -/cloud partial", "f0: -/cloud cloud",
                                      "f1: -/cloud cloud"}));

  const auto entries = ok(list_folder_locked(*provider_, ""));
  ASSERT_EQ(entries.size(), 7u);
  // Entry 5 is a.TXT with the size of its row. Entry 1 is Docs, which stays at 0 although it holds
  // a file of one byte.
  EXPECT_EQ(entries[5].size, 3u);
  EXPECT_EQ(entries[1].size, 0u);
}

TEST_F(FolderList, PathsTheDatabaseDoesNotKnow) {
  // Before the first listing there is no root.
  auto no_root = list_folder_locked(*provider_, "");
  ASSERT_FALSE(no_root);
  // The message is the path asked for, then " inconnu"; with the empty path only the leading space
  // is left.
  EXPECT_EQ(no_root.error().message(), " inconnu");

  folder("root", std::nullopt, "");
  folder("photos", "root", "Photos");
  auto unknown = list_folder_locked(*provider_, "Photos\\2023");
  ASSERT_FALSE(unknown);
  // The error quotes the whole path, not just the name that was missing.
  EXPECT_EQ(unknown.error().message(), "Photos\\2023 inconnu");
}

TEST_F(FolderList, ADatabaseErrorGivesNoPartialList) {
  folder("root", std::nullopt, "");
  folder("d", "root", "d");
  file("f", "root", "f.txt", 1, false);
  // A second connection to the same file changes the schema behind the provider's back. The
  // timeout lets it wait for a lock instead of failing at once.
  auto other = sqlite::Connection::open(scratch_.file("state.db"),
                                        {.busy_timeout = std::chrono::seconds(5)});
  ASSERT_TRUE(other) << other.error().chain_text();
  // The default rule can no longer be read, once the children are.
  ok(other->execute_batch("DROP TABLE settings"));
  // Neither d nor f.txt has a rule of its own, so their effective rule depends on the default one.
  auto failed = list_folder_locked(*provider_, "");
  ASSERT_FALSE(failed);
  // SQLite names the missing table in its error, which shows that the failure came from that read.
  EXPECT_NE(failed.error().message().find("settings"), std::string::npos)
      << failed.error().message();
}

}  // namespace
}  // namespace velto::sync
