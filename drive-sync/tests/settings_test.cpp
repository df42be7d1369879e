/*
 * Checks the settings and the queue of pending deletes: how the cursor is parsed and written, what
 * the default rule falls back to, and how queued deletes are ordered and read. Values go in
 * through the public setters or, for texts those would not write, through sql(), and are read back
 * through db(). Cursor and rule texts that are not understood give a fallback, whereas a pending
 * row of the wrong type fails the whole list.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "state_fixture.h"

namespace velto::state {
namespace {

using Settings = StateDbTest;

TEST_F(Settings, CursorTextIsReadStrictly) {
  EXPECT_EQ(ok(db().get_cursor()), std::nullopt);  // never listed
  struct Case {
    std::string stored;
    std::optional<std::uint64_t> expected;
  };
  // Accepted are decimal digits with at most one leading plus. The largest 64-bit value still
  // reads; one more gives no cursor instead of wrapping or being clamped.
  const std::vector<Case> cases = {
      {"42", 42},
      {"+42", 42},
      {"0", 0},
      {"007", 7},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"42 ", std::nullopt},
      {" 42", std::nullopt},
      {"-1", std::nullopt},
      {"-0", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"++1", std::nullopt},
      {"", std::nullopt},
      {"4.2", std::nullopt},
      {"0x10", std::nullopt},
      {"١٢", std::nullopt},  // digits of another script
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    // Replaces the text of the previous case. It is pasted between single quotes, so a case must
    // not contain one.
    sql("INSERT OR REPLACE INTO settings (k, v) VALUES ('cursor', '" + c.stored + "')");
    EXPECT_EQ(ok(db().get_cursor()), c.expected);
  }
}

TEST_F(Settings, CursorIsWrittenInPlainDecimal) {
  // Zero is a real cursor and must stay distinct from none stored.
  for (std::uint64_t cursor :
       {std::uint64_t{0}, std::uint64_t{1234}, std::numeric_limits<std::uint64_t>::max()}) {
    ok(db().set_cursor(cursor));
    EXPECT_EQ(ok(db().get_setting("cursor")), std::to_string(cursor));
    EXPECT_EQ(ok(db().get_cursor()), cursor);
  }
  EXPECT_EQ(ok(db().get_setting("other")), std::nullopt);
}

// "excluded" is stored as given but reads back as Cloud, the same answer as for a missing row or
// an unknown text.
TEST_F(Settings, DefaultRuleIsNeverReadAsExcluded) {
  EXPECT_EQ(ok(db().read_default_rule()), Rule::Cloud);
  struct Case {
    Rule stored;
    std::string text;
    Rule read;
  };
  for (const Case& c : std::vector<Case>{{Rule::Local, "local", Rule::Local},
                                         {Rule::Excluded, "excluded", Rule::Cloud},
                                         {Rule::Cloud, "cloud", Rule::Cloud}}) {
    ok(db().store_default_rule(c.stored));
    EXPECT_EQ(ok(db().get_setting("default_rule")), c.text);
    EXPECT_EQ(ok(db().read_default_rule()), c.read) << c.text;
  }
  sql("UPDATE settings SET v = 'Local' WHERE k = 'default_rule'");
  EXPECT_EQ(ok(db().read_default_rule()), Rule::Cloud);
}

TEST_F(Settings, PendingDeletesComeOldestFirstAndRequeueingMovesToTheBack) {
  EXPECT_TRUE(ok(db().list_pending_deletes()).empty());
  ok(db().queue_pending_delete("A", false));
  ok(db().queue_pending_delete("B", true));
  // Date the two rows in the past instead of waiting for the clock to move on.
  sql("UPDATE pending SET at = 100 WHERE item_id = 'A'; UPDATE pending SET at = 200 WHERE item_id "
      "= 'B';");
  // Requeueing refreshes the time of A's existing row instead of adding a second one. It was 100
  // against B's 200 and is now the current time, so B comes first.
  ok(db().queue_pending_delete("A", false));
  EXPECT_EQ(ok(db().list_pending_deletes()),
            (std::vector<PendingDelete>{{"B", true}, {"A", false}}));

  // Read over the plain connection because the listed records are compared by id and folder flag
  // only.
  auto at = raw().prepare("SELECT op, at, typeof(at) FROM pending WHERE item_id = 'A'");
  ASSERT_TRUE(ok(at->step()));
  EXPECT_EQ(ok(at->row().text(0)), "delete");
  EXPECT_GT(ok(at->row().integer(1)), 1'600'000'000);  // the database clock, in seconds
  EXPECT_EQ(ok(at->row().text(2)), "integer");

  sql("UPDATE pending SET is_folder = 5 WHERE item_id = 'A'");  // any non-zero is a folder
  EXPECT_EQ(ok(db().list_pending_deletes())[1], (PendingDelete{"A", true}));
  ok(db().remove_pending("B"));
  // Removing an id that is not queued succeeds and changes nothing.
  ok(db().remove_pending("never-queued"));
  EXPECT_EQ(ok(db().list_pending_deletes()), (std::vector<PendingDelete>{{"A", true}}));
}

TEST_F(Settings, APendingRowThatCannotBeReadFailsTheListAndLeaksNothing) {
  // The id is long enough to live on the heap: a read that failed after it would leak it when
  // the id was already built into the record (LeakSanitizer reports it at the test's end).
  const std::string id = "5b0f3c2e-8d41-4c6a-9e0b-7a1d2f3c4b5e";
  ok(db().queue_pending_delete(id, true));
  // Text that is no number stays text in SQLite, so reading it as an integer is a type mismatch.
  sql("UPDATE pending SET is_folder = 'oui'");
  auto listed = db().list_pending_deletes();
  ASSERT_FALSE(listed);
  EXPECT_EQ(sqlite_code(listed.error()), SQLITE_MISMATCH);
}

}  // namespace
}  // namespace velto::state
