/*
 * Exercises the item rows of the state database: the schema made on opening, the reading of a row
 * into an ItemRecord, upserts, lookups, and the statements that walk parent links. Tests act
 * through db() and use raw() and sql(), a second connection to the same file, for schema facts and
 * rows the public operations do not give. Values pass through ok(), which turns an error into a
 * test failure and a default value, so a test that expects an error keeps the Result itself and
 * checks its code.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "state_fixture.h"

namespace velto::state {
namespace {

// Keeps the order of the rows, so one comparison checks both which rows came back and how they
// were sorted.
std::vector<std::string> names(const std::vector<ItemRecord>& items) {
  std::vector<std::string> out;
  for (const ItemRecord& item : items) out.push_back(item.name);
  return out;
}

class Items : public StateDbTest {
 protected:
  std::vector<std::string> schema() {
    auto s = raw().prepare(
        "SELECT type || ' ' || name || ' ' || tbl_name FROM sqlite_master "
        "ORDER BY name");
    // A step that fails comes out of ok() as false, so the loop ends with the failure recorded.
    std::vector<std::string> out;
    while (ok(s->step())) out.push_back(ok(s->row().text(0)));
    return out;
  }
};

TEST_F(Items, OpeningCreatesTheSchemaAndReopeningKeepsRows) {
  EXPECT_EQ(
      schema(),
      (std::vector<std::string>{
          "table items items", "index items_parent items", "index items_parent_name items",
          "table pending pending", "table settings settings",
          "index sqlite_autoindex_items_1 items", "index sqlite_autoindex_pending_1 pending",
          "index sqlite_autoindex_settings_1 settings", "table staged_files staged_files",
          "table staged_folders staged_folders", "index staged_folders_parent staged_folders"}));
  // Each column becomes "name type notnull default pk": "id TEXT 0 - 1" is a nullable TEXT without
  // default, first in the primary key. The ifnull matters because || with a NULL operand gives
  // NULL for the whole line.
  auto columns = raw().prepare(
      "SELECT name || ' ' || type || ' ' || \"notnull\" || ' ' || ifnull(dflt_value, '-') || ' ' "
      "|| pk FROM pragma_table_info('items') ORDER BY cid");
  std::vector<std::string> described;
  while (ok(columns->step())) described.push_back(ok(columns->row().text(0)));
  EXPECT_EQ(described,
            (std::vector<std::string>{"id TEXT 0 - 1", "kind TEXT 1 - 0", "parent_id TEXT 0 - 0",
                                      "name TEXT 1 - 0", "size INTEGER 1 0 0",
                                      "remote_ts INTEGER 1 0 0", "synced_size INTEGER 0 - 0",
                                      "synced_mtime INTEGER 0 - 0", "rule TEXT 0 - 0"}));
  // WAL mode is kept in the database file, so the plain connection sees what opening the state
  // database set.
  auto mode = raw().prepare("PRAGMA journal_mode");
  ASSERT_TRUE(ok(mode->step()));
  EXPECT_EQ(ok(mode->row().text(0)), "wal");

  put_small_tree();
  ok(db().set_cursor(7));
  ok(db().queue_pending_delete("gone", true));
  const auto before = schema();
  // Closes the first handle before the path is opened again. db() dereferences db_ unchecked, so
  // it must not be called until the emplace below.
  db_.reset();
  auto reopened = open_state_db(path());
  ASSERT_TRUE(reopened) << reopened.error().chain_text();
  db_.emplace(std::move(*reopened));
  EXPECT_EQ(schema(), before);
  EXPECT_EQ(ok(db().list_all_items()).size(), 6u);
  EXPECT_EQ(ok(db().get_cursor()), 7u);
  EXPECT_EQ(ok(db().list_pending_deletes()).size(), 1u);
}

TEST_F(Items, OpeningFailsWithTheBindingsError) {
  auto bad_text = open_state_db(dir_.path() / "\xff.db");
  ASSERT_FALSE(bad_text);
  EXPECT_EQ(sqlite_code(bad_text.error()), SQLITE_CANTOPEN);
  // SQLite creates a missing database file but not the folders above it.
  auto no_folder = open_state_db(dir_.path() / "missing" / "state.db");
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().find<sqlite::SqliteError>()->primary_code(), SQLITE_CANTOPEN);
  // A file that is not a database: the first batch fails and no handle is left.
  std::FILE* junk = std::fopen((dir_.path() / "junk.db").c_str(), "wb");
  std::fputs("this is not a database file, but it is long enough to be read as one....", junk);
  std::fclose(junk);
  auto not_db = open_state_db(dir_.path() / "junk.db");
  ASSERT_FALSE(not_db);
  EXPECT_EQ(sqlite_code(not_db.error()), SQLITE_NOTADB);
}

// Each case writes one row with raw SQL and expects get_item and list_all_items to agree on
// whether it can be read.
TEST_F(Items, RowsAreReadByTheirRules) {
  struct Case {
    std::string values;  // the nine columns
    bool readable;
    bool is_folder;
    // Set only when both synced_size and synced_mtime hold a value; one of them alone reads as no
    // synced copy.
    std::optional<SyncedCopy> synced;
    std::optional<Rule> rule;
  };
  // Only the exact text 'folder' makes a folder, and any other kind here reads as a file. An
  // unknown rule text reads as no rule. A value of the wrong type is an error instead: SQLite
  // stores 'abc' and 1.5 unchanged in an INTEGER column, and the byte ff cannot occur in UTF-8
  // text.
  const std::vector<Case> cases = {
      {"'folder', 'r', 'n', 0, 5, NULL, NULL, NULL", true, true, {}, {}},
      {"'Folder', 'r', 'n', 0, 5, NULL, NULL, NULL", true, false, {}, {}},
      {"'dossier', 'r', 'n', 0, 5, NULL, NULL, NULL", true, false, {}, {}},
      {"'file', 'r', 'n', 3, 5, 3, 9, 'local'", true, false, SyncedCopy{3, 9}, Rule::Local},
      {"'file', 'r', 'n', 3, 5, 3, NULL, 'excluded'", true, false, {}, Rule::Excluded},
      {"'file', 'r', 'n', 3, 5, NULL, 9, 'cloud'", true, false, {}, Rule::Cloud},
      {"'file', 'r', 'n', 3, 5, NULL, NULL, 'partial'", true, false, {}, {}},
      {"'file', 'r', 'n', 3, 5, NULL, NULL, 'Local'", true, false, {}, {}},
      {"'file', 'r', 'n', 'abc', 5, NULL, NULL, NULL", false, false, {}, {}},
      {"'file', 'r', 'n', 3, 1.5, NULL, NULL, NULL", false, false, {}, {}},
      {"'file', 'r', 'n', 3, 5, 'x', 9, NULL", false, false, {}, {}},
      {"'file', 'r', CAST(x'6eff' AS TEXT), 3, 5, NULL, NULL, NULL", false, false, {}, {}},
      {"'file', 'r', 'n', 3, 5, NULL, NULL, x'6c6f63616c'", false, false, {}, {}},  // a blob
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.values);
    // The id comes first, so a case lists kind, parent_id, name, size, remote_ts, synced_size,
    // synced_mtime and rule. Emptying the table first leaves this row alone to decide whether the
    // full list succeeds.
    sql("DELETE FROM items; INSERT INTO items VALUES ('x', " + c.values + ");");
    auto read = db().get_item("x");
    ASSERT_EQ(read.has_value(), c.readable) << (read ? "" : read.error().chain_text());
    auto all = db().list_all_items();
    EXPECT_EQ(all.has_value(), c.readable);
    if (!c.readable) {
      EXPECT_EQ(sqlite_code(read.error()), SQLITE_MISMATCH);
      continue;
    }
    // Two layers: the outer result says the read worked, the inner optional says a row exists.
    ASSERT_TRUE(read->has_value());
    EXPECT_EQ((*read)->is_folder, c.is_folder);
    EXPECT_EQ((*read)->synced, c.synced);
    EXPECT_EQ((*read)->rule, c.rule);
    EXPECT_EQ((*read)->parent_id, "r");
    EXPECT_EQ((*read)->remote_ts, 5);
  }
  // The unreadable row of the last case is still stored, and looking up another id is not
  // disturbed by it.
  EXPECT_EQ(ok(db().get_item("nope")), std::nullopt);
}

TEST_F(Items, UpsertKeepsLocalCopyAndOwnRule) {
  ItemRecord stored = file("f", "root", "old.txt", 5);
  stored.remote_ts = 100;
  stored.synced = SyncedCopy{5, 111};
  stored.rule = Rule::Local;
  put(stored);
  EXPECT_EQ(item("f"), stored);

  // The same id turns from a file into a folder. Kind, parent, name, size and remote_ts are
  // overwritten, while the empty synced and rule leave the stored ones in place.
  ItemRecord update = folder("f", "elsewhere", "new");
  update.size = 0;
  update.remote_ts = 200;
  put(update);
  ItemRecord expected = update;
  expected.synced = SyncedCopy{5, 111};
  expected.rule = Rule::Local;
  EXPECT_EQ(item("f"), expected);

  // Values that are present do replace the stored ones.
  update.synced = SyncedCopy{6, 222};
  update.rule = Rule::Excluded;
  put(update);
  EXPECT_EQ(item("f"), update);

  // An upsert with empty fields keeps the old values, so clearing them takes these two setters.
  ok(db().set_synced("f", std::nullopt));
  ok(db().set_item_rule("f", std::nullopt));
  expected = update;
  expected.synced.reset();
  expected.rule.reset();
  EXPECT_EQ(item("f"), expected);
  ok(db().set_synced("f", SyncedCopy{1, 2}));
  ok(db().set_item_rule("f", Rule::Cloud));
  EXPECT_EQ(item("f").synced, (SyncedCopy{1, 2}));
  EXPECT_EQ(item("f").rule, Rule::Cloud);
  // Updates of an id without a row change nothing and succeed.
  ok(db().set_synced("nope", SyncedCopy{1, 2}));
  ok(db().set_item_rule("nope", Rule::Cloud));
  EXPECT_EQ(ok(db().list_all_items()).size(), 1u);
}

TEST_F(Items, RootIsTheFirstRowWithoutParent) {
  EXPECT_EQ(ok(db().get_root_item()), std::nullopt);
  // Its parent has no row yet, but a parent id is named, so it does not count as a root.
  put(folder("child", "r1", "x"));
  EXPECT_EQ(ok(db().get_root_item()), std::nullopt);
  put(folder("r1", std::nullopt, ""));
  put(folder("r2", std::nullopt, ""));
  const auto root = ok(db().get_root_item());
  ASSERT_TRUE(root);
  // With two rows lacking a parent, either is accepted; the test fixes no order between them.
  EXPECT_TRUE(root->id == "r1" || root->id == "r2");
}

// Names compare by their UTF-8 bytes: "B" (42 hex) comes before "a" (61), and "é" last, since it
// starts with C3.
TEST_F(Items, ChildrenComeInByteOrderOfTheirNames) {
  put(folder("root", std::nullopt, ""));
  for (const char* name : {"B", "a", "é", "A", "b"})
    put(file(std::string("id-") + name, "root", name));
  // Would sort first if rows of another parent slipped into the list.
  put(file("elsewhere", "other", "0"));
  for (int round = 0; round < 2; ++round) {  // the second call takes the cached statement
    EXPECT_EQ(names(ok(db().list_children("root"))),
              (std::vector<std::string>{"A", "B", "a", "b", "é"}));
  }
  EXPECT_TRUE(ok(db().list_children("none")).empty());
}

TEST_F(Items, DeleteSubtreeRemovesDescendantsAtAnyDepth) {
  put_small_tree();
  // The descent follows parent links whatever the kind of the row, so a chain hung below the file
  // "b" goes with "docs" too.
  std::string parent = "b";
  for (int i = 0; i < 50; ++i) {  // a long chain below a file id
    put(folder("deep" + std::to_string(i), parent, "d"));
    parent = "deep" + std::to_string(i);
  }
  ok(db().delete_subtree("docs"));
  // Only the root, whose name is empty, and c.txt lie outside "docs".
  EXPECT_EQ(names(ok(db().list_all_items())), (std::vector<std::string>{"", "c.txt"}));

  // The id itself need not have a row; what lies below it goes all the same.
  put(file("orphan1", "ghost", "x"));
  put(folder("orphan2", "ghost", "y"));
  put(file("orphan3", "orphan2", "z"));
  ok(db().delete_subtree("ghost"));
  // An id that matches nothing is a success, not an error.
  ok(db().delete_subtree("nothing-at-all"));
  EXPECT_EQ(ok(db().list_all_items()).size(), 2u);
}

TEST_F(Items, CountSubtreeFiles) {
  put_small_tree();
  put(file("d", "sub", "d.txt"));
  ok(db().set_synced("b", SyncedCopy{20, 1}));
  struct Case {
    std::string id;
    SubtreeFiles expected;
  };
  // The pair is files, then files with a synced copy. Folders are not counted but the starting row
  // is, if it is a file: "docs" holds a, b and d, of which only b is synced, giving {3, 1}.
  const std::vector<Case> cases = {
      {"root", {4, 1}}, {"docs", {3, 1}}, {"sub", {2, 1}},
      {"b", {1, 1}},    {"a", {1, 0}},    {"missing", {0, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ok(db().count_subtree_files(c.id)), c.expected) << c.id;
  }
}

TEST_F(Items, RemapGivesOnlyTheRowANewId) {
  put_small_tree();
  ok(db().set_item_rule("a", Rule::Local));
  ok(db().remap_item_id("a", "a2"));
  EXPECT_FALSE(has_row("a"));
  EXPECT_EQ(item("a2").name, "a.txt");
  EXPECT_EQ(item("a2").rule, Rule::Local);
  // After this, b's parent link names an id without a row; remapping a folder does not relink what
  // is below it.
  ok(db().remap_item_id("sub", "sub2"));
  EXPECT_EQ(item("b").parent_id, "sub");  // children keep the old id

  // "c" already has a row, so the new id breaks the primary key and the call fails rather than
  // merging the two.
  auto clash = db().remap_item_id("a2", "c");
  ASSERT_FALSE(clash);
  EXPECT_EQ(sqlite_code(clash.error()), SQLITE_CONSTRAINT_PRIMARYKEY);
}

TEST_F(Items, RecursiveStatementsEndOnALoopOfParentLinks) {
  put(folder("root", std::nullopt, ""));
  // x and y are each other's parent. A walk from x reaches y, then f and x again, so it ends only
  // if ids already visited are not followed again; f must also be counted once.
  put(folder("x", "y", "x"));
  put(folder("y", "x", "y"));
  put(file("f", "y", "f"));
  ok(db().set_synced("f", SyncedCopy{1, 1}));
  EXPECT_EQ(ok(db().count_subtree_files("x")), (SubtreeFiles{1, 1}));
  ok(db().delete_subtree("x"));
  EXPECT_EQ(names(ok(db().list_all_items())), (std::vector<std::string>{""}));
  put(folder("self", "self", "s"));  // its own parent
  ok(db().delete_subtree("self"));
  EXPECT_FALSE(has_row("self"));
}

}  // namespace
}  // namespace velto::state
