/*
 * Binds typed values to a compiled statement, steps it and reads typed columns from the row it
 * stands on. Reads go through one check of column range and storage type before the value is
 * fetched, so SQLite's silent conversions do not come into play. Each statement has a single
 * owner: a move empties the source, and release either finalises the statement or gives it back to
 * the cache it came from.
 */
#include "drive-core/sqlite/statement.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include "drive-core/base/utf8.h"
#include "drive-core/sqlite/connection.h"
#include "drive-core/sqlite/sqlite_error.h"
#include "statement_cache.h"

namespace velto::sqlite {
namespace {

std::string_view type_name(ColumnType type) {
  switch (type) {
    case ColumnType::Integer:
      return "INTEGER";
    case ColumnType::Real:
      return "REAL";
    case ColumnType::Text:
      return "TEXT";
    case ColumnType::Blob:
      return "BLOB";
    case ColumnType::Null:
      break;
  }
  return "NULL";
}

// Turns the result of a bind call into a Result. The error is read from the statement's own
// connection, so `rc` must come from the latest call on it.
Result<void> bound(sqlite3_stmt* stmt, int rc) {
  if (rc == SQLITE_OK) return {};
  return fail(last_error(sqlite3_db_handle(stmt)));
}

}  // namespace

int Row::column_count() const { return sqlite3_column_count(stmt_); }

ColumnType Row::type(int column) const {
  switch (sqlite3_column_type(stmt_, column)) {
    case SQLITE_INTEGER:
      return ColumnType::Integer;
    case SQLITE_FLOAT:
      return ColumnType::Real;
    case SQLITE_TEXT:
      return ColumnType::Text;
    case SQLITE_BLOB:
      return ColumnType::Blob;
    default:
      return ColumnType::Null;
  }
}

// The range is checked first because SQLite leaves the type of a column outside the row undefined.
// With two columns, index 2 gives SQLITE_RANGE; a TEXT "12" read as an integer gives
// SQLITE_MISMATCH, not 12.
Result<void> Row::expect(int column, ColumnType wanted) const {
  if (column < 0 || column >= column_count()) {
    return fail(sqlite_error(SQLITE_RANGE, fmt::format("colonne {} inexistante", column)));
  }
  const ColumnType actual = type(column);
  if (actual == wanted) return {};
  return fail(sqlite_error(SQLITE_MISMATCH, fmt::format("colonne {} ({}) : valeur {} au lieu de {}",
                                                        column, sqlite3_column_name(stmt_, column),
                                                        type_name(actual), type_name(wanted))));
}

Result<std::int64_t> Row::integer(int column) const {
  VELTO_TRY(expect(column, ColumnType::Integer));
  return sqlite3_column_int64(stmt_, column);
}

Result<std::optional<std::int64_t>> Row::optional_integer(int column) const {
  // A column outside the row is not taken for NULL: it falls through to `integer`, which reports
  // SQLITE_RANGE.
  if (column >= 0 && column < column_count() && is_null(column)) return std::nullopt;
  return std::optional<std::int64_t>(VELTO_TRY(integer(column)));
}

Result<std::string> Row::text(int column) const {
  VELTO_TRY(expect(column, ColumnType::Text));
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  // The size is asked for after sqlite3_column_text, so that it counts the bytes of the UTF-8 form
  // just fetched. Using it also keeps any NUL inside the text.
  std::string_view value(data, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
  if (auto error = utf8::first_error(value)) {
    return fail(sqlite_error(
        SQLITE_MISMATCH,
        fmt::format("colonne {} ({}) : {}", column, sqlite3_column_name(stmt_, column), *error)));
  }
  return std::string(value);
}

Result<std::optional<std::string>> Row::optional_text(int column) const {
  if (column >= 0 && column < column_count() && is_null(column)) return std::nullopt;
  return std::optional<std::string>(VELTO_TRY(text(column)));
}

Result<Bytes> Row::blob(int column) const {
  VELTO_TRY(expect(column, ColumnType::Blob));
  // For an empty blob SQLite gives a null pointer and size 0, which makes an empty range and so
  // empty Bytes.
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
  return Bytes(data, data + sqlite3_column_bytes(stmt_, column));
}

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)),
      home_(std::exchange(other.home_, nullptr)),
      cache_key_(std::move(other.cache_key_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  // Without this test a self-assignment would release the very statement it is meant to keep.
  if (this != &other) {
    release();
    stmt_ = std::exchange(other.stmt_, nullptr);
    home_ = std::exchange(other.home_, nullptr);
    cache_key_ = std::move(other.cache_key_);
  }
  return *this;
}

Statement::~Statement() { release(); }

void Statement::release() {
  if (stmt_ == nullptr) return;
  if (home_ != nullptr) {
    // The cache resets the statement, clears its bindings and becomes its owner, so it must not be
    // finalised here.
    home_->give_back(std::move(cache_key_), stmt_);
  } else {
    sqlite3_finalize(stmt_);
  }
  // A null `stmt_` marks the object as empty, which makes a later release do nothing.
  stmt_ = nullptr;
  home_ = nullptr;
}

Result<void> Statement::bind(int index, std::int64_t value) {
  return bound(stmt_, sqlite3_bind_int64(stmt_, index, value));
}

Result<void> Statement::bind(int index, std::string_view text) {
  if (auto error = utf8::first_error(text)) {
    return fail(sqlite_error(SQLITE_MISMATCH, fmt::format("paramètre {} : {}", index, *error)));
  }
  // A null pointer would bind NULL: an empty text is still a text.
  const char* data = text.data() != nullptr ? text.data() : "";
  // SQLITE_TRANSIENT makes SQLite copy the text during the call, so the caller's buffer may go
  // before the statement is stepped.
  return bound(stmt_,
               sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Result<void> Statement::bind(int index, ByteView blob) {
  // A null pointer would bind NULL: an empty blob is still a blob.
  if (blob.empty()) return bound(stmt_, sqlite3_bind_zeroblob(stmt_, index, 0));
  return bound(stmt_,
               sqlite3_bind_blob64(stmt_, index, blob.data(), blob.size(), SQLITE_TRANSIENT));
}

Result<void> Statement::bind(int index, std::nullopt_t) {
  return bound(stmt_, sqlite3_bind_null(stmt_, index));
}

Result<bool> Statement::step() {
  switch (sqlite3_step(stmt_)) {
    case SQLITE_ROW:
      return true;
    case SQLITE_DONE:
      return false;
    default:
      return fail(last_error(sqlite3_db_handle(stmt_)));
  }
}

Result<void> Statement::run() {
  // A failing step leaves the function through VELTO_TRY; false ends the loop.
  while (VELTO_TRY(step())) {
  }
  return {};
}

// The return code is dropped because sqlite3_reset only repeats the failure of the latest step,
// which `step` has already reported.
void Statement::reset() { sqlite3_reset(stmt_); }

}  // namespace velto::sqlite
