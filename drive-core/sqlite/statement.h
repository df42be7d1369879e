// A prepared statement, and the row it stands on.
//
// Bind indexes start at 1 and column indexes at 0, as in SQLite. Values are typed: a text
// parameter must be valid UTF-8, and reading a column as an integer, a text or a blob fails
// with SQLITE_MISMATCH when the stored value has another storage type (NULL included, unless the
// optional form is used). Text columns holding invalid UTF-8 fail the same way.
//
// A statement belongs to one connection and must not outlive it. Statements are not safe for
// concurrent use; neither is their connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "drive-core/base/bytes.h"
#include "drive-core/base/error.h"

struct sqlite3_stmt;

namespace velto::sqlite {

class StatementCache;

enum class ColumnType { Integer, Real, Text, Blob, Null };

// A view of the row a statement stands on after `step` gave true. Valid until the statement
// steps again, is reset or goes away.
class Row {
 public:
  explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}

  [[nodiscard]] int column_count() const;
  [[nodiscard]] ColumnType type(int column) const;
  [[nodiscard]] bool is_null(int column) const { return type(column) == ColumnType::Null; }

  // The optional forms read NULL as none.
  [[nodiscard]] Result<std::int64_t> integer(int column) const;
  [[nodiscard]] Result<std::optional<std::int64_t>> optional_integer(int column) const;
  [[nodiscard]] Result<std::string> text(int column) const;
  [[nodiscard]] Result<std::optional<std::string>> optional_text(int column) const;
  [[nodiscard]] Result<Bytes> blob(int column) const;

 private:
  [[nodiscard]] Result<void> expect(int column, ColumnType wanted) const;
  sqlite3_stmt* stmt_;
};

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  // Finalises the statement, or hands a cached one back to its connection's cache (reset and
  // with its bindings cleared).
  ~Statement();

  [[nodiscard]] Result<void> bind(int index, std::int64_t value);
  [[nodiscard]] Result<void> bind(int index, std::string_view text);
  [[nodiscard]] Result<void> bind(int index, const char* text) {
    return bind(index, std::string_view(text));
  }
  [[nodiscard]] Result<void> bind(int index, ByteView blob);
  [[nodiscard]] Result<void> bind(int index, std::nullopt_t);
  template <class T>
  [[nodiscard]] Result<void> bind(int index, const std::optional<T>& value) {
    if (!value) return bind(index, std::nullopt);
    return bind(index, *value);
  }

  // Binds the arguments to the parameters 1, 2, ... in order.
  template <class... Args>
  [[nodiscard]] Result<void> bind_all(const Args&... args) {
    int index = 0;
    Result<void> result;
    (void)((result = bind(++index, args)).has_value() && ...);  // stops at the first failure
    return result;
  }

  // Runs the statement to its next row: true when a row is ready (`row()`), false when done.
  [[nodiscard]] Result<bool> step();
  // Steps until the statement is done, skipping any rows.
  [[nodiscard]] Result<void> run();
  [[nodiscard]] Row row() const { return Row(stmt_); }

  // Back to before the first step; the bindings stay.
  void reset();

  [[nodiscard]] sqlite3_stmt* native_handle() const { return stmt_; }

 private:
  friend class Connection;
  Statement(sqlite3_stmt* stmt, StatementCache* home, std::string cache_key)
      : stmt_(stmt), home_(home), cache_key_(std::move(cache_key)) {}
  void release();

  sqlite3_stmt* stmt_ = nullptr;
  StatementCache* home_ = nullptr;  // the cache that takes the statement back; null: finalise
  std::string cache_key_;           // the SQL text the cache knows the statement by
};

}  // namespace velto::sqlite
