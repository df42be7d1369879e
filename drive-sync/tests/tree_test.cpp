/*
 * Checks the state database's tree queries: the rule that applies to an item, the path built from
 * its ancestors' names, and the way back from a path to an item. Each test stores its rows first,
 * then compares what db() answers with hand-written expectations. Many rows are broken on purpose,
 * with parents that do not exist, folders that contain each other or names a path cannot hold.
 * Such rows must end in a default or an empty optional, and the walk must still terminate.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "state_fixture.h"

namespace velto::state {
namespace {

class Tree : public StateDbTest {
 protected:
  // A chain of `depth` folders below the root, each named "d"; returns the deepest id.
  std::string put_chain(int depth) {
    sql("BEGIN");
    sql("INSERT INTO items (id, kind, parent_id, name) VALUES ('root', 'folder', NULL, '')");
    // The recursive query counts from 1 to the depth and makes one row per number. A depth of 3
    // gives l1 under root, l2 under l1 and l3 under l2. The starting row is unconditional, so the
    // depth must be at least 1 for the returned id to exist.
    sql(fmt::format(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
        "INSERT INTO items (id, kind, parent_id, name) "
        "SELECT 'l' || i, 'folder', CASE i WHEN 1 THEN 'root' ELSE 'l' || (i - 1) END, 'd' FROM n",
        depth));
    sql("COMMIT");
    return fmt::format("l{}", depth);
  }
};

TEST_F(Tree, EffectiveRuleIsTheNearestOwnRuleOrTheDefault) {
  put_small_tree();
  put(folder("ex", "root", "ex"));
  put(file("x", "ex", "x"));
  // No row has the id "ghost", so the walk up from this file breaks off before a root.
  put(file("orphan", "ghost", "o"));
  // loop1 and loop2 name each other as parent, so following parents from either one never reaches
  // a row without a parent.
  put(folder("loop1", "loop2", "l1"));
  put(folder("loop2", "loop1", "l2"));
  put(file("inloop", "loop1", "f"));
  ok(db().set_item_rule("docs", Rule::Local));
  ok(db().set_item_rule("ex", Rule::Excluded));
  ok(db().set_item_rule("a", Rule::Cloud));

  struct Case {
    std::string id;
    Rule expected;
  };
  // No default has been stored yet, so Cloud is what an untouched database answers. An id without
  // a row gets that default too, not an error.
  const std::vector<Case> with_cloud_default = {
      {"b", Rule::Local},                           // grandparent's rule
      {"sub", Rule::Local},    {"a", Rule::Cloud},  // own rule first
      {"x", Rule::Excluded},   {"ex", Rule::Excluded},   {"c", Rule::Cloud},
      {"root", Rule::Cloud},   {"missing", Rule::Cloud}, {"orphan", Rule::Cloud},
      {"inloop", Rule::Cloud},  // a loop without rules ends at the default
  };
  for (const Case& c : with_cloud_default)
    EXPECT_EQ(ok(db().effective_rule(c.id)), c.expected) << c.id;

  // Items without a rule of their own or above them follow the default at query time, so changing
  // it changes their answer at once.
  ok(db().store_default_rule(Rule::Local));
  EXPECT_EQ(ok(db().effective_rule("c")), Rule::Local);
  EXPECT_EQ(ok(db().effective_rule("missing")), Rule::Local);
  EXPECT_EQ(ok(db().effective_rule("inloop")), Rule::Local);
  ok(db().store_default_rule(Rule::Excluded));  // reads back as Cloud
  EXPECT_EQ(ok(db().effective_rule("c")), Rule::Cloud);
  // The walk from inloop passes loop1 and finds this rule on loop2, so a loop is searched before
  // the default is used.
  ok(db().set_item_rule("loop2", Rule::Excluded));
  EXPECT_EQ(ok(db().effective_rule("inloop")), Rule::Excluded);
}

TEST_F(Tree, RelativePathsJoinNamesBelowTheRoot) {
  put_small_tree();
  put(file("orphan", "ghost", "o"));
  put(folder("loop1", "loop2", "l1"));
  put(folder("loop2", "loop1", "l2"));
  struct Case {
    std::string id;
    std::optional<std::string> expected;
  };
  // The root's path is the empty string, which differs from nullopt, the answer for an item that
  // cannot be traced up to the root.
  const std::vector<Case> cases = {
      {"root", ""},
      {"docs", "docs"},
      {"b", "docs\\sub\\b.txt"},
      {"c", "c.txt"},
      {"missing", std::nullopt},
      {"orphan", std::nullopt},
      {"loop1", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ok(db().item_relative_path(c.id)), c.expected) << c.id;
}

TEST_F(Tree, NamesThatWouldLeaveTheSyncRootGiveNoPath) {
  put(folder("root", std::nullopt, ""));
  // The last name needs its explicit length of 3, since a plain literal would end at the NUL and
  // store the harmless name "a".
  for (std::string name : {std::string(".."), std::string("."), std::string(""),
                           std::string("a\\b"), std::string("..\\..\\etc"), std::string("a/b"),
                           std::string("/abs"), std::string("a\0b", 3)}) {
    SCOPED_TRACE(name);
    // The id stays the same on every turn, so each put has to replace the name stored by the turn
    // before.
    put(folder("bad", "root", name));
    // The file's own name is fine; it loses its path because of its parent's name.
    put(file("under", "bad", "file.txt"));
    EXPECT_EQ(ok(db().item_relative_path("bad")), std::nullopt);
    EXPECT_EQ(ok(db().item_relative_path("under")), std::nullopt);
  }
  // Dots are refused as a whole name, "." or "..", and not as part of a longer one.
  put(folder("bad", "root", "...dots are fine..."));
  EXPECT_EQ(ok(db().item_relative_path("under")), "...dots are fine...\\file.txt");
}

TEST_F(Tree, PathsFollowAtMost4096Levels) {
  // One level more than the limit, so the same chain holds the last item with a path, l4096, and
  // the first without, l4097.
  const std::string deepest = put_chain(4097);
  const auto at_limit = ok(db().item_relative_path("l4096"));
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->size(), 4096u * 2 - 1);  // 4096 names "d" with "\" between them
  EXPECT_EQ(ok(db().item_relative_path(deepest)), std::nullopt);
  // The only rule sits 4096 parents above l4096, so the rule lookup must climb that far as well.
  ok(db().set_item_rule("root", Rule::Local));
  EXPECT_EQ(ok(db().effective_rule("l4096")), Rule::Local);
}

TEST_F(Tree, ResolvePathFollowsTheWindowsPathGrammar) {
  put_small_tree();
  put(folder("up", "root", ".."));  // a name no path may reach
  put(file("report", "docs", "report.pdf"));
  // The accented and Greek names show that case folding goes beyond ASCII: the capital sigma in
  // the path has to match the final form stored here.
  put(folder("ete", "root", "été"));
  put(file("sigma", "ete", "οδος"));  // final small sigma
  put(file("fffd", "root", "\xEF\xBF\xBD"));
  struct Case {
    std::string path;
    std::optional<std::string> expected;
  };
  // Doubled, trailing and forward separators are accepted, and "." is skipped after a first name
  // but refused as the first. ".." is refused even where it would lead back to the same folder.
  const std::vector<Case> cases = {
      {"", "root"},
      {"Docs\\Report.PDF", "report"},
      {"Docs/Report.pdf", "report"},
      {"Docs\\.\\Report.pdf", "report"},
      {"Docs\\\\Report.pdf", "report"},
      {"docs\\sub\\B.TXT", "b"},
      {"Docs\\", "docs"},
      {"ÉTÉ\\ΟΔΟΣ", "sigma"},
      {"\xFF", "fffd"},  // invalid UTF-8 reads as U+FFFD
      {".\\Docs", std::nullopt},
      {".", std::nullopt},
      {"Docs\\..\\Docs", std::nullopt},
      {"..", std::nullopt},
      {"\\Docs", std::nullopt},
      {"/Docs", std::nullopt},
      {"C:Docs", std::nullopt},
      {"C:\\Docs", std::nullopt},
      {"\\\\server\\share\\Docs", std::nullopt},
      {"Nope", std::nullopt},
      {"c.txt\\x", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto found = ok(db().resolve_path(c.path));
    EXPECT_EQ(found ? std::optional(found->id) : std::nullopt, c.expected);
  }
}

// Rows the service may send that a path could not name: item_relative_path gives a path only
// when resolve_path of that path finds the item again, and none otherwise; the rows stay.
TEST_F(Tree, EveryPathGivenResolvesBackToItsItem) {
  put(folder("root", std::nullopt, ""));
  put(folder("drive", "root", "C:"));  // would read as a drive prefix
  put(file("below-drive", "drive", "x.txt"));
  put(folder("lower-drive", "root", "c:"));
  put(file("drive-text", "root", "C:notes"));
  put(folder("docs", "root", "docs"));
  put(folder("deep-drive", "docs", "C:"));  // only a first name reads as a prefix
  put(folder("twin", "root", "Twin"));
  put(folder("twin-later", "root", "Twin"));  // the same name, stored after: not reachable
  // Its names would give "Twin\a", but that path leads to in-twin, so the item under the later
  // twin gets none.
  put(file("in-twin", "twin", "a"));
  put(file("in-twin-later", "twin-later", "a"));
  put(file("upper", "docs", "A.txt"));  // letter case apart, each name reaches its own row
  put(file("lower", "docs", "a.txt"));
  put(folder("second-root", std::nullopt, ""));  // a second row without parent
  put(folder("below-second", "second-root", "docs"));
  struct Case {
    std::string id;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {"root", ""},
      {"drive", std::nullopt},
      {"below-drive", std::nullopt},
      {"lower-drive", std::nullopt},
      {"drive-text", std::nullopt},
      {"docs", "docs"},
      {"deep-drive", "docs\\C:"},
      {"twin", "Twin"},
      {"twin-later", std::nullopt},
      {"in-twin", "Twin\\a"},
      {"in-twin-later", std::nullopt},
      {"upper", "docs\\A.txt"},
      {"lower", "docs\\a.txt"},
      {"second-root", std::nullopt},
      {"below-second", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const auto path = ok(db().item_relative_path(c.id));
    EXPECT_EQ(path, c.path);
    // An empty path is still a path here: the test is on the optional, so the root is resolved
    // back too.
    if (path) {
      const auto found = ok(db().resolve_path(*path));
      EXPECT_EQ(found ? std::optional(found->id) : std::nullopt, c.id);
    }
    EXPECT_TRUE(has_row(c.id));
  }
  // The case-insensitive lookup still finds what no exact name names.
  EXPECT_EQ(ok(db().resolve_path("DOCS\\A.TXT"))->id, "upper");
  EXPECT_EQ(ok(db().resolve_path("twin\\A"))->id, "in-twin");
}

TEST_F(Tree, FindChildTakesTheFirstInNameOrder) {
  put(folder("root", std::nullopt, ""));
  put(file("lower", "root", "a.txt"));
  put(file("upper", "root", "A.txt"));
  // Neither name matches exactly and both match without case. "A" (0x41) sorts before "a" (0x61),
  // so the row stored second wins.
  EXPECT_EQ(ok(db().find_child("root", "a.TXT"))->id, "upper");
  EXPECT_EQ(ok(db().find_child("root", "b.txt")), std::nullopt);
  // No normalisation: a decomposed name does not match a composed one.
  put(file("composed", "root", "\xC3\xA9"));
  EXPECT_EQ(ok(db().find_child("root", "e\xCC\x81")), std::nullopt);
}

TEST_F(Tree, NothingResolvesWithoutARoot) {
  // Its parent id is set but has no row, so this folder does not count as a root itself.
  put(folder("docs", "gone", "docs"));
  EXPECT_EQ(ok(db().resolve_path("")), std::nullopt);
  EXPECT_EQ(ok(db().resolve_path("docs")), std::nullopt);
}

}  // namespace
}  // namespace velto::state
