/*
 * Exercises prepared statements on a real SQLite file in a scratch folder: binding parameters,
 * stepping through rows and reading typed columns. The fixture opens a new connection for each
 * test, and a row is read only after a step has reported one. Refusals come back as error results,
 * so the tests check the SQLite code and parts of the French message.
 */
#include "drive-core/sqlite/statement.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "drive-core/base/testing/scratch_folder.h"
#include "drive-core/sqlite/connection.h"
#include "drive-core/sqlite/testing/sqlite_code.h"

namespace velto::sqlite {
namespace {

class SqliteStatement : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Connection::open(dir_.file("a.db"));
    ASSERT_TRUE(opened) << opened.error().chain_text();
    // A failed assertion in SetUp makes GoogleTest skip the test body, so the tests can use `db_`
    // without checking it.
    db_.emplace(std::move(*opened));
  }

  // One row holding the value of `expression`, read by `read`.
  template <class F>
  auto read_one(const std::string& expression, F read) {
    // The expression is pasted in as SQL, and the alias `v` is the column name that error messages
    // quote.
    auto s = db_->prepare("SELECT " + expression + " AS v");
    EXPECT_TRUE(s && s->step().value());
    // The statement ends with this call, so `read` must return a value that no longer needs the
    // row.
    return read(s->row());
  }

  // Declared before `db_` so that it is destroyed after it: the connection goes first.
  testing::ScratchFolder dir_;
  std::optional<Connection> db_;
};

TEST_F(SqliteStatement, ColumnAccessFailsOnAnotherStorageType) {
  struct Case {
    std::string expression;
    bool integer, text, blob;  // which readers accept it
  };
  // The first three hold the same characters, since x'3432' is the bytes of "42"; only the storage
  // type differs, so a reader that converted would be caught.
  const std::vector<Case> cases = {
      {"42", true, false, false},   {"'42'", false, true, false},  {"x'3432'", false, false, true},
      {"4.5", false, false, false}, {"NULL", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expression);
    auto integer = read_one(c.expression, [](const Row& r) { return r.integer(0); });
    auto text = read_one(c.expression, [](const Row& r) { return r.text(0); });
    auto blob = read_one(c.expression, [](const Row& r) { return r.blob(0); });
    EXPECT_EQ(integer.has_value(), c.integer);
    EXPECT_EQ(text.has_value(), c.text);
    EXPECT_EQ(blob.has_value(), c.blob);
    if (!integer) {
      EXPECT_EQ(sqlite_code(integer.error()), SQLITE_MISMATCH);
      EXPECT_NE(integer.error().message().find("au lieu de INTEGER"), std::string::npos)
          << integer.error().message();
    }
  }
  // The exact text names the zero-based column, its name and both types; 20 is SQLITE_MISMATCH.
  EXPECT_EQ(read_one("'42'", [](const Row& r) { return r.integer(0); }).error().message(),
            "SQLite : colonne 0 (v) : valeur TEXT au lieu de INTEGER (code 20)");
}

TEST_F(SqliteStatement, OptionalReadersTakeNullAsNone) {
  EXPECT_EQ(read_one("NULL", [](const Row& r) { return r.optional_integer(0); }).value(),
            std::nullopt);
  EXPECT_EQ(read_one("7", [](const Row& r) { return r.optional_integer(0); }).value(), 7);
  // Only NULL reads as none; a value of another type is still an error.
  EXPECT_FALSE(read_one("'7'", [](const Row& r) { return r.optional_integer(0); }));
  EXPECT_EQ(read_one("NULL", [](const Row& r) { return r.optional_text(0); }).value(),
            std::nullopt);
  EXPECT_FALSE(read_one("7", [](const Row& r) { return r.optional_text(0); }));
  // The row has one column, so index 3 must fail rather than pass for a NULL.
  auto out_of_range = read_one("1", [](const Row& r) { return r.optional_integer(3); });
  ASSERT_FALSE(out_of_range);
  EXPECT_EQ(sqlite_code(out_of_range.error()), SQLITE_RANGE);
}

TEST_F(SqliteStatement, TextMustBeUtf8BothWays) {
  // The cast keeps the bytes and makes the type TEXT, so only the encoding check can refuse them:
  // 0xff never occurs in UTF-8.
  auto stored = read_one("CAST(x'61ff' AS TEXT)", [](const Row& r) { return r.text(0); });
  ASSERT_FALSE(stored);
  EXPECT_EQ(sqlite_code(stored.error()), SQLITE_MISMATCH);
  EXPECT_NE(stored.error().message().find("UTF-8"), std::string::npos);

  auto s = db_->prepare("SELECT ?");
  auto refused = s->bind(1, std::string_view("a\xff"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(sqlite_code(refused.error()), SQLITE_MISMATCH);
  EXPECT_NE(refused.error().message().find("paramètre 1"), std::string::npos);
}

TEST_F(SqliteStatement, BoundValuesComeBackWithTheirTypes) {
  // `?3` and `?4` reuse the third and fourth parameters, so seven bound values fill nine columns.
  auto s = db_->prepare("SELECT ?, ?, ?, ?, ?, ?, ?, typeof(?3), typeof(?4)");
  const Bytes blob = {0, 1, 2};
  ASSERT_TRUE(s->bind_all(std::int64_t{-5}, std::string("é"), std::string_view(), Bytes{},
                          ByteView(blob), std::optional<std::int64_t>{},
                          std::optional<std::string>("x")));
  ASSERT_TRUE(s->step().value());
  const Row row = s->row();
  EXPECT_EQ(row.integer(0).value(), -5);
  EXPECT_EQ(row.text(1).value(), "é");
  EXPECT_EQ(row.text(2).value(), "");       // an empty text is not NULL
  EXPECT_EQ(row.blob(3).value(), Bytes{});  // nor is an empty blob
  EXPECT_EQ(row.blob(4).value(), blob);
  EXPECT_TRUE(row.is_null(5));
  EXPECT_EQ(row.text(6).value(), "x");
  EXPECT_EQ(row.text(7).value(), "text");
  EXPECT_EQ(row.text(8).value(), "blob");
  EXPECT_FALSE(s->step().value());
}

TEST_F(SqliteStatement, BindingOutsideTheParametersFails) {
  auto s = db_->prepare("SELECT ?");
  // The second value would go to parameter 2, which this statement does not have.
  auto result = s->bind_all(1, 2);
  ASSERT_FALSE(result);
  EXPECT_EQ(sqlite_code(result.error()), SQLITE_RANGE);
}

TEST_F(SqliteStatement, ResetStartsOverWithTheSameBindings) {
  ASSERT_TRUE(db_->execute_batch("CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1), (2);"));
  auto s = db_->prepare("SELECT v + ? FROM t ORDER BY v");
  ASSERT_TRUE(s->bind(1, 10));
  ASSERT_TRUE(s->step().value());
  ASSERT_TRUE(s->step().value());
  EXPECT_EQ(s->row().integer(0).value(), 12);
  // The binding of 10 survives the reset, so the first row gives 1 + 10 = 11 again; a lost binding
  // would give NULL.
  s->reset();
  ASSERT_TRUE(s->step().value());
  EXPECT_EQ(s->row().integer(0).value(), 11);
}

}  // namespace
}  // namespace velto::sqlite
