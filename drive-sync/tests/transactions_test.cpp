#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "state_fixture.h"

namespace velto::state {
namespace {

using Changes = std::vector<LocalChange>;
constexpr ItemKind kFile = ItemKind::File;
constexpr ItemKind kFolder = ItemKind::Folder;

drive::RemoteFolder rfolder(std::string id, std::optional<std::string> parent, std::string name,
                            std::uint64_t created = 1) {
  return {std::move(id), std::move(name), std::move(parent), created};
}

drive::RemoteFile rfile(std::string id, std::string folder, std::string name,
                        std::uint64_t size = 0, std::uint64_t created = 1) {
  return {std::move(id), std::move(folder), std::move(name), size, created, 1};
}

// The remote side of the fixture's small tree.
RemoteListing small_listing(std::uint64_t cursor = 10) {
  RemoteListing listing;
  listing.folders = {rfolder("root", std::nullopt, ""), rfolder("docs", "root", "docs"),
                     rfolder("sub", "docs", "sub")};
  listing.files = {rfile("a", "docs", "a.txt", 10), rfile("b", "sub", "b.txt", 20),
                   rfile("c", "root", "c.txt", 30)};
  listing.cursor = cursor;
  return listing;
}

class Transactions : public StateDbTest {
 protected:
  Changes listing(const RemoteListing& l) { return ok(db().apply_full_listing(l)); }
  Changes changes(const std::vector<MirrorChange>& c, std::uint64_t cursor = 20) {
    return ok(db().apply_changes(c, cursor));
  }
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    for (const ItemRecord& row : ok(db().list_all_items())) out.push_back(row.id);
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(Transactions, FirstListingCreatesEverythingFoldersFirst) {
  EXPECT_EQ(listing(small_listing()),
            (Changes{Created{"root", kFolder, ""}, Created{"docs", kFolder, "docs"},
                     Created{"sub", kFolder, "docs\\sub"}, Created{"a", kFile, "docs\\a.txt"},
                     Created{"b", kFile, "docs\\sub\\b.txt"}, Created{"c", kFile, "c.txt"}}));
  EXPECT_EQ(ok(db().get_cursor()), 10u);
  EXPECT_EQ(item("b").size, 20);
  EXPECT_TRUE(item("sub").is_folder);
  // The same listing again changes nothing but the cursor.
  EXPECT_EQ(listing(small_listing(11)), Changes{});
  EXPECT_EQ(ok(db().get_cursor()), 11u);
}

TEST_F(Transactions, ListingRecordsMovesAndRemovalsOfTopItemsOnly) {
  listing(small_listing());
  ok(db().set_synced("b", SyncedCopy{20, 5}));
  ok(db().set_item_rule("b", Rule::Local));

  RemoteListing next = small_listing(12);
  next.folders[1].name = "Documents";               // renamed: its descendants move silently
  next.folders[2] = rfolder("sub", "root", "sub");  // moved up to the root
  next.files.pop_back();                            // c.txt is gone
  next.files[1].size = 99;                          // same place, new size: nothing recorded
  EXPECT_EQ(listing(next),
            (Changes{Moved{"docs", kFolder, "docs", "Documents"},
                     Moved{"sub", kFolder, "Documents\\sub", "sub"}, Deleted{kFile, "c.txt"}}));
  EXPECT_FALSE(has_row("c"));
  EXPECT_EQ(item("b").size, 99);
  EXPECT_EQ(item("b").synced, (SyncedCopy{20, 5}));  // the listing keeps what the computer set
  EXPECT_EQ(item("b").rule, Rule::Local);

  // A folder that vanished goes with everything below it, in one value.
  RemoteListing without_docs = small_listing(13);
  without_docs.folders = {rfolder("root", std::nullopt, "")};
  without_docs.files = {rfile("c", "root", "c.txt")};
  EXPECT_EQ(listing(without_docs),
            (Changes{Created{"c", kFile, "c.txt"}, Deleted{kFolder, "Documents"},
                     Deleted{kFolder, "sub"}}));
  EXPECT_EQ(ids(), (std::vector<std::string>{"c", "root"}));
}

TEST_F(Transactions, ListingOrderDecidesWhatCanBeRecorded) {
  // A child listed before its folder is written but cannot have a path yet.
  RemoteListing l;
  l.folders = {rfolder("root", std::nullopt, ""), rfolder("inner", "outer", "inner"),
               rfolder("outer", "root", "outer")};
  EXPECT_EQ(listing(l),
            (Changes{Created{"root", kFolder, ""}, Created{"outer", kFolder, "outer"}}));
  EXPECT_TRUE(has_row("inner"));

  // A listed child whose stored parent is not listed goes with its parent's removal.
  RemoteListing orphaned;
  orphaned.folders = {rfolder("root", std::nullopt, "")};
  orphaned.files = {rfile("new", "outer", "new.txt")};
  EXPECT_EQ(listing(orphaned),
            (Changes{Created{"new", kFile, "outer\\new.txt"}, Deleted{kFolder, "outer\\inner"},
                     Deleted{kFolder, "outer"}}));
  EXPECT_EQ(ids(), (std::vector<std::string>{"root"}));
}

// The listing computes paths from the parents' as it writes; they are the paths the rows give
// once written, whether the table was empty (what was written is all there is) or not.
TEST_F(Transactions, ListingPathsAreTheRowsOwnPathsIntoAnEmptyOrAFilledTable) {
  RemoteListing l;
  l.folders = {rfolder("root", std::nullopt, ""),
               rfolder("early", "late", "early"),  // before its folder: no path yet
               rfolder("late", "root", "late"),
               rfolder("drive", "root", "C:"),  // reads as a drive prefix
               rfolder("under-drive", "drive", "x"),
               rfolder("dup1", "root", "dup"),
               rfolder("dup2", "root", "dup"),  // second of its name: no path, nor below it
               rfolder("under-dup2", "dup2", "y"),
               rfolder("under-dup1", "dup1", "y"),
               rfolder("slash", "root", "a/b"),
               rfolder("deep0", "root", "d")};
  for (int level = 1; level <= kMaxTreeDepth; ++level) {
    l.folders.push_back(
        rfolder(fmt::format("deep{}", level), fmt::format("deep{}", level - 1), "d"));
  }
  l.files = {rfile("f1", "late", "f.txt"),
             rfile("f2", "under-dup1", "f.txt"),
             rfile("f3", "under-dup2", "f.txt"),
             rfile("f4", "slash", "f.txt"),
             rfile("f5", "root", "dup"),  // a file of a folder's name is its own sibling
             rfile("f6", "early", "f.txt"),
             rfile("f7", fmt::format("deep{}", kMaxTreeDepth - 2), "f.txt"),
             rfile("f8", fmt::format("deep{}", kMaxTreeDepth - 1), "f.txt")};
  // Listed twice, the second time elsewhere: a move within the listing.
  l.files.push_back(rfile("twice", "late", "t.txt"));
  l.files.push_back(rfile("twice", "dup1", "t.txt"));
  l.files.push_back(rfile("after-move", "dup1", "m.txt"));

  auto created_paths = [&](const Changes& changes) {
    std::map<std::string, std::string> paths;
    for (const LocalChange& change : changes) {
      if (const auto* c = std::get_if<Created>(&change)) paths[c->id] = c->path;
    }
    return paths;
  };
  const std::map<std::string, std::string> into_empty = created_paths(listing(l));
  for (const auto& [id, path] : into_empty) {
    // (The deep chain's walks are long: a few of them stand for all.)
    if (id == "twice" || (id.starts_with("deep") && id != "deep7" && id != "deep4095")) continue;
    SCOPED_TRACE(id);
    EXPECT_EQ(ok(db().item_relative_path(id)), std::optional<std::string>(path));
  }
  for (const char* id :
       {"early", "drive", "under-drive", "dup2", "under-dup2", "slash", "f3", "f4", "f5"}) {
    EXPECT_FALSE(into_empty.contains(id)) << id;
  }
  EXPECT_EQ(into_empty.at("f6"), "late\\early\\f.txt");  // its folder has a path by then
  EXPECT_EQ(into_empty.at("twice"), "late\\t.txt");      // as first written
  EXPECT_EQ(into_empty.at("f1"), "late\\f.txt");
  EXPECT_EQ(into_empty.at("f2"), "dup\\y\\f.txt");
  EXPECT_EQ(into_empty.at("after-move"), "dup\\m.txt");
  EXPECT_TRUE(into_empty.contains("f7"));
  EXPECT_TRUE(into_empty.contains("deep4095"));
  EXPECT_FALSE(into_empty.contains("deep4096"));
  EXPECT_FALSE(into_empty.contains("f8"));  // 4,097 names down

  // The same listing over a table that already holds its root: every other row is new.
  ok(db().delete_subtree("root"));
  RemoteListing just_root;
  just_root.folders = {rfolder("root", std::nullopt, "")};
  listing(just_root);
  std::map<std::string, std::string> into_filled = created_paths(listing(l));
  EXPECT_FALSE(into_filled.contains("root"));
  into_filled.emplace("root", "");
  EXPECT_EQ(into_filled, into_empty);
}

TEST_F(Transactions, ChangesWithReplacementsAndPlainWrites) {
  listing(small_listing());
  ok(db().set_synced("a", SyncedCopy{10, 7}));
  ok(db().set_item_rule("a", Rule::Local));

  struct Case {
    std::string what;
    std::vector<MirrorChange> batch;
    Changes expected;
  };
  const std::vector<Case> cases = {
      {"new version in place",
       {UpsertFile{rfile("a2", "docs", "a.txt", 11), "a"}},
       {ContentChanged{"a2", "a", "docs\\a.txt"}}},
      {"new version renamed and moved",
       {UpsertFile{rfile("a3", "root", "A.txt", 12), "a2"}},
       {Moved{"a3", kFile, "docs\\a.txt", "A.txt"}, ContentChanged{"a3", "a2", "A.txt"}}},
      {"ref equal to the id: a plain write",
       {UpsertFile{rfile("n1", "root", "n1.txt"), "n1"}},
       {Created{"n1", kFile, "n1.txt"}}},
      {"ref naming no row: a plain write",
       {UpsertFile{rfile("n2", "root", "n2.txt"), "ghost"}},
       {Created{"n2", kFile, "n2.txt"}}},
      // The new id's row is this client's own upload; a row of the replaced file was brought
      // back by an older entry (its rename elsewhere): the file is gone from the service.
      {"ref while the new id already has a row: the replaced row goes",
       {UpsertFile{rfile("n2", "docs", "n2.txt"), "b"}},
       {Deleted{kFile, "docs\\sub\\b.txt"}, Moved{"n2", kFile, "n2.txt", "docs\\n2.txt"}}},
      {"same place, new size", {UpsertFile{rfile("c", "root", "c.txt", 31), std::nullopt}}, {}},
      {"name differing in case only is a move",
       {UpsertFile{rfile("c", "root", "C.TXT", 31), std::nullopt}},
       {Moved{"c", kFile, "c.txt", "C.TXT"}}},
      {"folder moved",
       {UpsertFolder{rfolder("sub", "root", "sub")}},
       {Moved{"sub", kFolder, "docs\\sub", "sub"}}},
      // Its folder removed here, the removal sent before the move reached this client.
      {"moved into a folder this client does not have",
       {UpsertFile{rfile("c", "removed-here", "c.txt", 31), std::nullopt}},
       {Deleted{kFile, "C.TXT"}}},
      {"a new version moved into a folder this client does not have",
       {UpsertFile{rfile("a4", "removed-here", "a.txt", 13), "a3"}},
       {Deleted{kFile, "A.txt"}}},
      {"deleting an unknown id", {Delete{"ghost", false}}, {}},
      {"deleting a folder", {Delete{"docs", true}}, {Deleted{kFolder, "docs"}}},
  };
  std::uint64_t cursor = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(changes(c.batch, ++cursor), c.expected);
    EXPECT_EQ(ok(db().get_cursor()), cursor);
  }
  // The replaced row kept its local copy record and own rule through every new version.
  EXPECT_FALSE(has_row("a"));
  EXPECT_FALSE(has_row("a2"));
  EXPECT_FALSE(has_row("a3"));
  const ItemRecord a4 = item("a4");
  EXPECT_EQ(a4.size, 13);
  EXPECT_EQ(a4.synced, (SyncedCopy{10, 7}));
  EXPECT_EQ(a4.rule, Rule::Local);
  EXPECT_EQ(item("c").size, 31);
  EXPECT_FALSE(has_row("b"));
  EXPECT_FALSE(has_row("n2"));  // it was in docs
  EXPECT_TRUE(has_row("sub"));
}

// Faults injected into the file with triggers: the schema has none of its own.
class FailingTransactions : public Transactions {
 protected:
  void SetUp() override {
    Transactions::SetUp();
    listing(small_listing());
    // A statement that fails in the middle of a batch.
    sql("CREATE TRIGGER boom BEFORE INSERT ON items WHEN NEW.name = 'boom' "
        "BEGIN SELECT RAISE(ABORT, 'panne provoquée'); END;");
    // A row that only COMMIT refuses: its deferred foreign key has no parent.
    sql("CREATE TABLE parent (id INTEGER PRIMARY KEY);"
        "CREATE TABLE child (p INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);"
        "CREATE TRIGGER late AFTER INSERT ON items WHEN NEW.name = 'late' "
        "BEGIN INSERT INTO child VALUES (1); END;");
  }

  void expect_untouched() {
    EXPECT_EQ(ids(), (std::vector<std::string>{"a", "b", "c", "docs", "root", "sub"}));
    EXPECT_EQ(item("c").name, "c.txt");
    EXPECT_EQ(ok(db().get_cursor()), 10u);
  }
};

TEST_F(FailingTransactions, AFailingStatementLeavesNothingOfTheBatch) {
  auto batch = db().apply_changes(
      {UpsertFile{rfile("c", "root", "renamed"), std::nullopt}, Delete{"docs", true},
       UpsertFile{rfile("x", "root", "boom"), std::nullopt}},
      99);
  ASSERT_FALSE(batch);
  EXPECT_NE(batch.error().message().find("panne provoquée"), std::string::npos);
  expect_untouched();

  RemoteListing l = small_listing(99);
  l.files.push_back(rfile("x", "root", "boom"));
  l.folders.erase(l.folders.begin() + 1);
  ASSERT_FALSE(db().apply_full_listing(l));
  expect_untouched();
  // The connection is usable again.
  EXPECT_EQ(changes({Delete{"c", false}}, 30), (Changes{Deleted{kFile, "c.txt"}}));
}

TEST_F(FailingTransactions, AFailedCommitIsRolledBack) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto batch = db().apply_changes(
        {Delete{"docs", true}, UpsertFile{rfile("x", "root", "late"), std::nullopt}}, 99);
    ASSERT_FALSE(batch);
    EXPECT_EQ(sqlite_code(batch.error()), SQLITE_CONSTRAINT_FOREIGNKEY);
    expect_untouched();
    // The write lock is free again: another connection can write at once.
    auto probe = raw().execute("INSERT OR REPLACE INTO settings (k, v) VALUES ('probe', 'x')");
    EXPECT_TRUE(probe) << probe.error().chain_text();
  }
  EXPECT_EQ(changes({Delete{"c", false}}, 30), (Changes{Deleted{kFile, "c.txt"}}));
  EXPECT_EQ(ok(db().get_cursor()), 30u);
}

TEST_F(Transactions, ListingKeepsWhatItCouldNotRead) {
  listing(small_listing());
  put(file("e", "sub", "e.txt"));  // stored only: deleted remotely or not, it cannot be known
  ok(db().set_synced("a", SyncedCopy{10, 3}));
  const ItemRecord a_before = item("a");

  // "docs" could not be decrypted: it and its listed descendants are unreadable. A file of
  // the root could not be decrypted either.
  RemoteListing l;
  l.folders = {rfolder("root", std::nullopt, "")};
  l.files = {rfile("a", "docs", "overwritten?", 1)};  // listed as unreadable too: not written
  l.unreadable_ids = {"docs", "a", "sub", "b", "c"};
  l.cursor = 11;
  EXPECT_EQ(listing(l), Changes{});
  EXPECT_EQ(ids(), (std::vector<std::string>{"a", "b", "c", "docs", "e", "root", "sub"}));
  EXPECT_EQ(item("a"), a_before);
  EXPECT_EQ(ok(db().get_cursor()), 11u);

  // Once readable again, what is really gone goes.
  EXPECT_EQ(listing(small_listing(12)), (Changes{Deleted{kFile, "docs\\sub\\e.txt"}}));
}

TEST_F(Transactions, ListingKeepsTheFoldersAboveWhatItCouldNotRead) {
  listing(small_listing());
  // "b" moved remotely and cannot be read, and its old folders are no longer listed: removing
  // them would take b's row, and the local file, with them. Their other content goes.
  RemoteListing l;
  l.folders = {rfolder("root", std::nullopt, "")};
  l.files = {rfile("c", "root", "c.txt", 30)};
  l.unreadable_ids = {"b"};
  EXPECT_EQ(listing(l), (Changes{Deleted{kFile, "docs\\a.txt"}}));
  EXPECT_EQ(ids(), (std::vector<std::string>{"b", "c", "docs", "root", "sub"}));
}

TEST_F(Transactions, LoopsOfParentLinksEndCleanly) {
  listing(small_listing());
  // The service moves docs below its own child sub: a loop cut off from the root.
  EXPECT_EQ(changes({UpsertFolder{rfolder("docs", "sub", "docs")}}), Changes{});
  EXPECT_EQ(ok(db().item_relative_path("b")), std::nullopt);
  EXPECT_EQ(ok(db().effective_rule("b")), Rule::Cloud);
  EXPECT_EQ(ok(db().count_subtree_files("docs")), (SubtreeFiles{2, 0}));
  // A listing without the loop removes it, and the loop records nothing since it has no path.
  RemoteListing l = small_listing(30);
  l.folders.resize(1);
  l.files = {rfile("c", "root", "c.txt", 30)};
  EXPECT_EQ(listing(l), Changes{});
  EXPECT_EQ(ids(), (std::vector<std::string>{"c", "root"}));
  // A loop of unreadable folders is kept without hanging.
  put(folder("u1", "u2", "u1"));
  put(folder("u2", "u1", "u2"));
  l.unreadable_ids = {"u1"};
  EXPECT_EQ(listing(l), Changes{});
  EXPECT_TRUE(has_row("u2"));
  EXPECT_EQ(changes({Delete{"u2", true}}), Changes{});
  EXPECT_EQ(ids(), (std::vector<std::string>{"c", "root"}));
}

// A first listing written item by item as the walk opens them ends as the same listing applied
// at once into the empty table: the same changes in the same order, the same rows in the same
// order (which of two siblings of one name is first depends on it), the same cursor. Where the
// item by item writing cannot stand (an item written that is also unreadable, a row of
// someone else's written between two items), the listing is applied at once instead.
TEST_F(Transactions, AListingWrittenAsItComesEndsAsOneAppliedAtOnce) {
  RemoteListing tricky;
  tricky.folders = {rfolder("root", std::nullopt, ""), rfolder("early", "late", "early"),
                    rfolder("late", "root", "late"),   rfolder("drive", "root", "C:"),
                    rfolder("dup1", "root", "dup"),    rfolder("dup2", "root", "dup"),
                    rfolder("under-dup2", "dup2", "y")};
  tricky.files = {rfile("f1", "late", "f.txt"),    rfile("f2", "under-dup2", "f.txt"),
                  rfile("f3", "root", "dup"),      rfile("twice", "late", "t.txt"),
                  rfile("twice", "dup1", "t.txt"), rfile("after", "dup1", "t.txt")};
  tricky.cursor = 31;
  RemoteListing unreadable_twice = small_listing(32);
  unreadable_twice.files.push_back(rfile("c", "docs", "c again.txt"));
  unreadable_twice.unreadable_ids = {"c"};  // read once, unreadable the second time
  RemoteListing with_unreadable = small_listing(33);
  with_unreadable.files.pop_back();
  with_unreadable.unreadable_ids = {"c", "lost folder"};

  struct Case {
    const char* name;
    RemoteListing listing;
    bool another_row_meanwhile = false;
    std::optional<std::size_t> files_handed = std::nullopt;  // all of them by default
  };
  const Case cases[] = {
      {"small tree", small_listing()},
      {"paths decided by the order", tricky},
      {"an item written that was unreadable", unreadable_twice, false, 3},
      {"unreadable items left out", with_unreadable},
      {"a row of someone else's", small_listing(34), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Changes at_once = listing(c.listing);
    const auto rows_at_once = ok(db().list_all_items());
    sql("DELETE FROM items; DELETE FROM settings;");

    auto fresh = ok(db().begin_fresh_listing());
    ASSERT_TRUE(fresh.has_value());
    for (const auto& f : c.listing.folders) ok(fresh->write(folder_to_item(f)));
    if (c.another_row_meanwhile) put(file("other", "root", "other.txt"));
    // The walk hands over only what it could read.
    for (std::size_t i = 0; i < c.files_handed.value_or(c.listing.files.size()); ++i) {
      ok(fresh->write(file_to_item(c.listing.files[i])));
    }
    EXPECT_EQ(ok(fresh->finish(c.listing)), at_once);
    EXPECT_EQ(ok(db().list_all_items()), rows_at_once);
    EXPECT_EQ(ok(db().get_cursor()), c.listing.cursor);
    sql("DELETE FROM items; DELETE FROM settings;");
  }
}

// A table holding a row gives no first listing and leaves no transaction open; one dropped
// unfinished (a failed listing) leaves nothing of it, and the connection is usable again.
TEST_F(Transactions, AFirstListingNeedsAnEmptyTableAndLeavesNothingUnfinished) {
  put(folder("root", std::nullopt, ""));
  EXPECT_FALSE(ok(db().begin_fresh_listing()).has_value());
  EXPECT_EQ(listing(small_listing(5)).size(), 5u);  // all but the root, which was there
  sql("DELETE FROM items; DELETE FROM settings;");

  {
    auto fresh = ok(db().begin_fresh_listing());
    ASSERT_TRUE(fresh.has_value());
    for (const auto& f : small_listing().folders) ok(fresh->write(folder_to_item(f)));
  }
  EXPECT_EQ(ids(), std::vector<std::string>{});
  EXPECT_EQ(ok(db().get_cursor()), std::nullopt);
  EXPECT_EQ(listing(small_listing(6)).size(), 6u);
  EXPECT_EQ(ok(db().get_cursor()), 6u);
}

// The sealed records of a listing being read come back page after page in the order they were
// staged, a batch at a time from any position, a folder's children alone or every folder, and
// with the service's values bit for bit; `items` and the cursor never see them, and clearing
// drops every one.
TEST_F(Transactions, StagedListingRecordsComeBackInOrderAndLeaveTheMirrorAlone) {
  listing(small_listing(10));
  const auto mirror = ids();
  const auto sealed_folder = [](std::string id, std::optional<std::string> parent) {
    return SealedFolder{id, std::move(parent), "clé de " + id,
                        id == "r" ? std::nullopt : std::optional<std::string>("nom de " + id), 7};
  };
  const SealedFile huge{"big", "x", "fek", "nom", UINT64_MAX, UINT32_MAX, UINT64_MAX - 1};
  ok(db().stage_listing_page({sealed_folder("r", std::nullopt), sealed_folder("x", "r")},
                             {SealedFile{"f1", "r", "fek1", "n1", 145, 1, 8}, huge}));
  ok(db().stage_listing_page({}, {}));
  ok(db().stage_listing_page({sealed_folder("y", "r"), sealed_folder("z", "x")},
                             {SealedFile{"f2", "x", "fek2", "n2", 0, 0, 0}}));

  const auto folder_ids = [&](std::optional<std::string_view> parent, std::int64_t after,
                              std::size_t limit) {
    std::vector<std::pair<std::int64_t, std::string>> out;
    for (auto& s : ok(db().staged_folders(parent, after, limit))) {
      out.emplace_back(s.position, s.record.folder_id);
    }
    return out;
  };
  using Ids = std::vector<std::pair<std::int64_t, std::string>>;
  EXPECT_EQ(folder_ids(std::nullopt, 0, 10), (Ids{{1, "r"}, {2, "x"}, {3, "y"}, {4, "z"}}));
  EXPECT_EQ(folder_ids(std::nullopt, 2, 1), (Ids{{3, "y"}}));
  EXPECT_EQ(folder_ids("r", 0, 10), (Ids{{2, "x"}, {3, "y"}}));
  EXPECT_EQ(folder_ids("r", 2, 10), (Ids{{3, "y"}}));
  EXPECT_EQ(folder_ids("x", 0, 10), (Ids{{4, "z"}}));
  EXPECT_EQ(folder_ids("nulle part", 0, 10), Ids{});
  EXPECT_EQ(ok(db().staged_folders(std::nullopt, 0, 1)).at(0).record,
            sealed_folder("r", std::nullopt));

  const auto files = ok(db().staged_files(1, 10));
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].position, 2);
  EXPECT_EQ(files[0].record, huge);
  EXPECT_EQ(files[1].record.file_id, "f2");
  const auto first = ok(db().staged_files(0, 1));
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].position, 1);
  EXPECT_EQ(first[0].record, (SealedFile{"f1", "r", "fek1", "n1", 145, 1, 8}));

  EXPECT_EQ(ids(), mirror);
  EXPECT_EQ(ok(db().get_cursor()), 10u);
  ok(db().clear_staged_listing());
  EXPECT_EQ(folder_ids(std::nullopt, 0, 10), Ids{});
  EXPECT_TRUE(ok(db().staged_files(0, 10)).empty());
  // Positions start over after a clear.
  ok(db().stage_listing_page({sealed_folder("r", std::nullopt)}, {}));
  EXPECT_EQ(folder_ids(std::nullopt, 0, 10), (Ids{{1, "r"}}));
}

}  // namespace
}  // namespace velto::state
