/*
 * Exercises opening, error reporting, foreign keys and the statement cache against real database
 * files. Each test works in its own scratch folder, declared before the connection so that the
 * connection closes first. The cache tests compare native handles and count the statements SQLite
 * still holds, which tells a reused statement from a recompiled one and shows when one was
 * finalised. Inner blocks matter there: a statement returns to the cache only when its block ends.
 */
#include "drive-core/sqlite/connection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drive-core/base/testing/scratch_folder.h"
#include "drive-core/sqlite/sqlite_error.h"
#include "drive-core/sqlite/testing/sqlite_code.h"

namespace velto::sqlite {
namespace {

// Number of statements the connection holds compiled, cached or not.
int live_statements(const Connection& c) {
  int count = 0;
  for (sqlite3_stmt* s = sqlite3_next_stmt(c.native_handle(), nullptr); s != nullptr;
       s = sqlite3_next_stmt(c.native_handle(), s)) {
    ++count;
  }
  return count;
}

TEST(SqliteConnection, OpensCreatesAndRefusesBadPaths) {
  testing::ScratchFolder dir;
  auto db = Connection::open(dir.file("a.db"));
  ASSERT_TRUE(db) << db.error().chain_text();
  EXPECT_TRUE(std::filesystem::exists(dir.file("a.db")));

  // Without the create flag a missing file is not made.
  auto missing = Connection::open(dir.file("b.db"), {.flags = SQLITE_OPEN_READWRITE});
  ASSERT_FALSE(missing);
  // The primary code is compared because SQLite may report a more specific extended code for a
  // file it cannot open.
  EXPECT_EQ(missing.error().find<SqliteError>()->primary_code(), SQLITE_CANTOPEN);
  EXPECT_FALSE(std::filesystem::exists(dir.file("b.db")));

  // One name holds a byte that is not UTF-8, the other a NUL. The explicit length 6 keeps the
  // characters after the NUL, which the plain literal constructor would cut off.
  for (std::string bad : {std::string("x\xff.db"), std::string("x\0y.db", 6)}) {
    auto refused = Connection::open(dir.path() / bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(sqlite_code(refused.error()), SQLITE_CANTOPEN);
    EXPECT_NE(refused.error().message().find("chemin de base de données invalide"),
              std::string::npos);
  }
  // Only a.db is there: neither the missing file nor the two refused names left anything behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(SqliteConnection, ForeignKeysAreEnforcedByDefault) {
  testing::ScratchFolder dir;
  for (bool enforced : {true, false}) {
    auto db = Connection::open(dir.file(enforced ? "on.db" : "off.db"), {.foreign_keys = enforced});
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->execute_batch(
        "CREATE TABLE p (id INTEGER PRIMARY KEY); CREATE TABLE c (p INTEGER REFERENCES p(id));"));
    // Table p is empty, so 7 refers to no parent row and the insert passes only when enforcement
    // is off.
    auto inserted = db->execute("INSERT INTO c (p) VALUES (?)", 7);
    EXPECT_EQ(inserted.has_value(), !enforced);
    if (enforced) {
      EXPECT_EQ(sqlite_code(inserted.error()), SQLITE_CONSTRAINT_FOREIGNKEY);
    }
  }
  auto defaults = Connection::open(dir.file("default.db"));
  auto pragma = defaults->prepare("PRAGMA foreign_keys");
  ASSERT_TRUE(pragma->step().value());
  EXPECT_EQ(pragma->row().integer(0).value(), 1);
}

TEST(SqliteConnection, ErrorsCarryExtendedCodeAndMessage) {
  testing::ScratchFolder dir;
  auto db = Connection::open(dir.file("a.db"));
  ASSERT_TRUE(db->execute_batch("CREATE TABLE t (k TEXT PRIMARY KEY, v TEXT NOT NULL);"));
  // This row makes key 'a' a duplicate for the first case and for the batch below.
  ASSERT_TRUE(db->execute("INSERT INTO t VALUES (?, ?)", "a", "1"));

  struct Case {
    std::string sql;
    int code;
    std::string message_part;
  };
  // The two constraint cases fail while running, the unknown column while compiling, and the empty
  // text compiles to no statement at all.
  const std::vector<Case> cases = {
      {"INSERT INTO t VALUES ('a', '2')", SQLITE_CONSTRAINT_PRIMARYKEY, "UNIQUE constraint failed"},
      {"INSERT INTO t VALUES ('b', NULL)", SQLITE_CONSTRAINT_NOTNULL, "NOT NULL constraint failed"},
      {"SELECT nope FROM t", SQLITE_ERROR, "no such column: nope"},
      {"", SQLITE_MISUSE, "requête vide"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    auto result = db->execute(c.sql);
    ASSERT_FALSE(result);
    EXPECT_EQ(sqlite_code(result.error()), c.code);
    EXPECT_NE(result.error().message().find(c.message_part), std::string::npos)
        << result.error().message();
    EXPECT_TRUE(result.error().message().starts_with("SQLite : "));
  }
  // The first insert succeeds and the second repeats key 'a', so the error comes from a later
  // statement of the script.
  auto batch =
      db->execute_batch("INSERT INTO t VALUES ('c', '3'); INSERT INTO t VALUES ('a', 'x');");
  ASSERT_FALSE(batch);
  EXPECT_EQ(sqlite_code(batch.error()), SQLITE_CONSTRAINT_PRIMARYKEY);
}

TEST(SqliteConnection, CacheKeepsSixteenStatementsLeastRecentlyUsedOut) {
  testing::ScratchFolder dir;
  auto db = Connection::open(dir.file("a.db"));
  auto sql = [](int i) { return "SELECT " + std::to_string(i); };

  // Kept beyond the block to compare handles; the statement itself stays compiled in the cache.
  sqlite3_stmt* first = nullptr;
  {
    auto s = db->prepare_cached(sql(0));
    first = s->native_handle();
  }
  EXPECT_EQ(db->cached_statements(), 1u);
  {
    auto again = db->prepare_cached(sql(0));  // same SQL text: the same compiled statement
    EXPECT_EQ(again->native_handle(), first);
    EXPECT_EQ(db->cached_statements(), 0u);  // out of the cache while in use
  }
  // Each temporary returns to the cache at the end of its iteration. The sixteenth return makes
  // seventeen entries with "SELECT 0", one over the capacity, so the oldest goes.
  for (int i = 1; i <= 16; ++i) (void)db->prepare_cached(sql(i));
  EXPECT_EQ(db->cached_statements(), Connection::kStatementCacheCapacity);
  EXPECT_EQ(live_statements(*db), 16);  // "SELECT 0", the least recently used, was finalised
  {
    // While this one is out the cache still holds 1 to 16. Its return at the end of the block
    // pushes out "SELECT 1".
    auto recompiled = db->prepare_cached(sql(0));
    EXPECT_EQ(db->cached_statements(), 16u);  // "SELECT 1" made room for it
  }
  // Two statements of one text in use at once: both work; one of them stays cached.
  {
    // `a` takes the cached statement and `b` has to compile another, so seventeen are live. `b` is
    // dropped first and goes into the cache; `a` then replaces it, which brings the count back to
    // sixteen.
    auto a = db->prepare_cached(sql(5));
    auto b = db->prepare_cached(sql(5));
    EXPECT_NE(a->native_handle(), b->native_handle());
    ASSERT_TRUE(a->step().value());
    ASSERT_TRUE(b->step().value());
  }
  EXPECT_EQ(live_statements(*db), 16);
  // Plain statements are finalised when dropped.
  { auto plain = db->prepare("SELECT 99"); }
  EXPECT_EQ(live_statements(*db), 16);
}

TEST(SqliteConnection, CachedStatementComesBackResetAndUnbound) {
  testing::ScratchFolder dir;
  auto db = Connection::open(dir.file("a.db"));
  ASSERT_TRUE(db->execute_batch("CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1), (2);"));
  const char* sql = "SELECT ?1, v FROM t ORDER BY v";
  {
    auto s = db->prepare_cached(sql);
    ASSERT_TRUE(s->bind(1, 42));
    // Dropping it in mid-read checks that the return to the cache does the reset, not the caller.
    ASSERT_TRUE(s->step().value());  // left standing on the first row
  }
  auto s = db->prepare_cached(sql);
  // No value is bound this time, so a 42 in column 0 would be a leftover from the first use.
  ASSERT_TRUE(s->step().value());
  EXPECT_TRUE(s->row().is_null(0));           // bindings cleared
  EXPECT_EQ(s->row().integer(1).value(), 1);  // from the first row again
  // A statement left open mid-read does not keep the connection inside a transaction.
  EXPECT_FALSE(db->in_transaction());
}

TEST(SqliteConnection, MovedConnectionKeepsItsCache) {
  testing::ScratchFolder dir;
  auto opened = Connection::open(dir.file("a.db"));
  Connection db = std::move(*opened);
  { auto s = db.prepare_cached("SELECT 1"); }
  Connection moved = std::move(db);
  { auto s = moved.prepare_cached("SELECT 2"); }
  // A count of two shows that "SELECT 1" survived the move and that "SELECT 2" returned to the
  // same cache.
  EXPECT_EQ(moved.cached_statements(), 2u);
}

}  // namespace
}  // namespace velto::sqlite
