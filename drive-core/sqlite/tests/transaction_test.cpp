/*
 * Checks on a real database that the transaction guard rolls back when its scope ends, keeps rows
 * once committed, and frees the connection when a commit fails. The fixture's deferred foreign key
 * lets a test provoke that failure at will. Outcomes are read from the connection's transaction
 * state and from row counts.
 */
#include "drive-core/sqlite/transaction.h"

#include <gtest/gtest.h>

#include "drive-core/base/testing/scratch_folder.h"
#include "drive-core/sqlite/sqlite_error.h"

namespace velto::sqlite {
namespace {

class SqliteTransaction : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Connection::open(dir_.file("a.db"));
    ASSERT_TRUE(opened);
    db_.emplace(std::move(*opened));
    // `child.p` is checked only at COMMIT: a row without parent makes the commit fail while
    // SQLite keeps the transaction open.
    ASSERT_TRUE(db_->execute_batch(
        "CREATE TABLE parent (id INTEGER PRIMARY KEY);"
        "CREATE TABLE child (p INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);"));
  }

  std::int64_t count(const char* table) {
    // A table name cannot be a bound parameter, hence the concatenation. COUNT(*) gives one row
    // even for an empty table.
    auto s = db_->prepare(std::string("SELECT COUNT(*) FROM ") + table);
    EXPECT_TRUE(s->step().value());
    return s->row().integer(0).value();
  }

  testing::ScratchFolder dir_;
  std::optional<Connection> db_;
};

TEST_F(SqliteTransaction, GuardRollsBackWhenLeftWithoutCommit) {
  {
    auto tx = Transaction::begin(*db_);
    ASSERT_TRUE(tx);
    EXPECT_TRUE(db_->in_transaction());
    ASSERT_TRUE(db_->execute("INSERT INTO parent VALUES (1)"));
  }
  // The guard's destructor ran at the closing brace above.
  EXPECT_FALSE(db_->in_transaction());
  EXPECT_EQ(count("parent"), 0);

  auto tx = Transaction::begin(*db_);
  ASSERT_TRUE(db_->execute("INSERT INTO parent VALUES (2)"));
  ASSERT_TRUE(tx->commit());
  EXPECT_EQ(count("parent"), 1);
}

TEST_F(SqliteTransaction, FailedCommitRollsBackAndLeavesTheConnectionUsable) {
  auto tx = Transaction::begin(*db_);
  ASSERT_TRUE(db_->execute("INSERT INTO parent VALUES (1)"));
  // Parent 99 does not exist, yet the insert succeeds because the key is checked at COMMIT.
  ASSERT_TRUE(db_->execute("INSERT INTO child VALUES (99)"));
  auto committed = tx->commit();
  ASSERT_FALSE(committed);
  ASSERT_NE(committed.error().find<SqliteError>(), nullptr);
  EXPECT_EQ(committed.error().find<SqliteError>()->code, SQLITE_CONSTRAINT_FOREIGNKEY);
  EXPECT_FALSE(db_->in_transaction());
  // The valid parent row is undone along with the orphan child.
  EXPECT_EQ(count("parent"), 0);
  EXPECT_EQ(count("child"), 0);

  // This BEGIN would fail if the first transaction were still open.
  auto next = Transaction::begin(*db_);
  ASSERT_TRUE(next) << next.error().chain_text();
  ASSERT_TRUE(db_->execute("INSERT INTO parent VALUES (3)"));
  ASSERT_TRUE(next->commit());
  EXPECT_EQ(count("parent"), 1);
}

TEST_F(SqliteTransaction, BeginInsideATransactionFails) {
  auto tx = Transaction::begin(*db_);
  auto nested = Transaction::begin(*db_);
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().find<SqliteError>()->code, SQLITE_ERROR);
  EXPECT_TRUE(db_->in_transaction());  // the outer one is untouched
}

}  // namespace
}  // namespace velto::sqlite
