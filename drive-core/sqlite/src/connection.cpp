/*
 * Opens and configures a SQLite handle, runs scripts on it and compiles statements, turning
 * SQLite's failures into errors with a code and a message. The handle and the statement cache sit
 * in one heap object, so the cache pointer inside a cached statement stays valid when the
 * connection moves. A plain statement gets no cache and is finalised when dropped; a cached one
 * leaves the cache while in use and returns there afterwards.
 */
#include "drive-core/sqlite/connection.h"

#include <fmt/format.h>

#include <string>

#include "drive-core/base/utf8.h"
#include "drive-core/sqlite/sqlite_error.h"
#include "statement_cache.h"

namespace velto::sqlite {

struct Connection::State {
  explicit State(sqlite3* handle) : db(handle), cache(kStatementCacheCapacity) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    // Cached statements are finalised first: sqlite3_close_v2 keeps a handle alive for as long as
    // statements of it remain.
    cache.clear();
    sqlite3_close_v2(db);
  }

  sqlite3* db;
  StatementCache cache;
};

// Reads what SQLite last recorded on the handle, so it must run before another call on `db`
// replaces that.
Error last_error(sqlite3* db) {
  return sqlite_error(sqlite3_extended_errcode(db), sqlite3_errmsg(db));
}

Connection::Connection(std::unique_ptr<State> state) : state_(std::move(state)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

Result<Connection> Connection::open(const std::filesystem::path& path, const OpenOptions& options) {
  const std::string& text = path.native();
  if (text.find('\0') != std::string::npos || utf8::first_error(text)) {
    return fail(sqlite_error(SQLITE_CANTOPEN, fmt::format("chemin de base de données invalide : {}",
                                                          utf8::decode_lossy(text).c_str())));
  }
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(text.c_str(), &db, options.flags, nullptr);
  // SQLite normally gives a handle even when opening fails, and the error is then read from it
  // below; without one, only `rc` can be described.
  if (db == nullptr) return fail(sqlite_error(rc, sqlite3_errstr(rc)));
  // The state owns the handle from here on, so every failure below closes it.
  Connection connection(std::make_unique<State>(db));
  sqlite3_extended_result_codes(db, 1);
  if (rc != SQLITE_OK) return fail(last_error(db));
  if (sqlite3_busy_timeout(db, static_cast<int>(options.busy_timeout.count())) != SQLITE_OK) {
    return fail(last_error(db));
  }
  VELTO_TRY(connection.execute_batch(options.foreign_keys ? "PRAGMA foreign_keys = ON;"
                                                          : "PRAGMA foreign_keys = OFF;"));
  return connection;
}

Result<void> Connection::execute_batch(std::string_view sql) {
  // sqlite3_exec needs a NUL-terminated script, which a string_view does not promise.
  const std::string script(sql);
  char* message = nullptr;
  const int rc = sqlite3_exec(state_->db, script.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  // The message is copied before SQLite's buffer is freed.
  std::string text = message != nullptr ? message : sqlite3_errstr(rc);
  sqlite3_free(message);
  return fail(sqlite_error(sqlite3_extended_errcode(state_->db), std::move(text)));
}

namespace {

Result<sqlite3_stmt*> compile(sqlite3* db, std::string_view sql, unsigned flags) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), flags, &stmt, nullptr) !=
      SQLITE_OK) {
    return fail(last_error(db));
  }
  // Empty text or a lone comment compiles with SQLITE_OK but yields no statement.
  if (stmt == nullptr) return fail(sqlite_error(SQLITE_MISUSE, "requête vide"));
  return stmt;
}

}  // namespace

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = VELTO_TRY(compile(state_->db, sql, 0));
  return Statement(stmt, nullptr, {});
}

Result<Statement> Connection::prepare_cached(std::string_view sql) {
  // Taking removes the entry, so a second request for the same text meanwhile compiles its own
  // statement.
  if (auto entry = state_->cache.take(sql)) {
    return Statement(entry->stmt, &state_->cache, std::move(entry->sql));
  }
  sqlite3_stmt* stmt = VELTO_TRY(compile(state_->db, sql, SQLITE_PREPARE_PERSISTENT));
  return Statement(stmt, &state_->cache, std::string(sql));
}

bool Connection::in_transaction() const { return sqlite3_get_autocommit(state_->db) == 0; }

std::size_t Connection::cached_statements() const { return state_->cache.size(); }

sqlite3* Connection::native_handle() const { return state_->db; }

}  // namespace velto::sqlite
