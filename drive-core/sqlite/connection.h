// One SQLite connection and its cache of prepared statements.
//
// Not safe for concurrent use: open it with SQLITE_OPEN_NOMUTEX only when one lock outside
// serialises every call on it, its statements included.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "drive-core/base/error.h"
#include "drive-core/sqlite/statement.h"

namespace velto::sqlite {

struct OpenOptions {
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;  // SQLITE_OPEN_* flags
  std::chrono::milliseconds busy_timeout{0};  // how long a locked database is waited for
  bool foreign_keys = true;                   // PRAGMA foreign_keys
};

class Connection {
 public:
  // Statements kept compiled by `prepare_cached`; the least recently used one goes first.
  static constexpr std::size_t kStatementCacheCapacity = 16;

  // Opens `path` with the default VFS and extended result codes on. The path must be UTF-8 text
  // without NUL; otherwise the error carries SQLITE_CANTOPEN and nothing is opened.
  [[nodiscard]] static Result<Connection> open(const std::filesystem::path& path,
                                               const OpenOptions& options = {});

  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // Finalises the cached statements and closes the connection. Every statement taken from it
  // must be gone by then.
  ~Connection();

  // Runs a script of zero or more statements, separated by semicolons.
  [[nodiscard]] Result<void> execute_batch(std::string_view sql);

  // Compiles one statement; it is finalised when dropped.
  [[nodiscard]] Result<Statement> prepare(std::string_view sql);

  // Takes the statement of this SQL text from the cache, or compiles it with
  // SQLITE_PREPARE_PERSISTENT. Dropping it puts it back, reset and with its bindings cleared.
  [[nodiscard]] Result<Statement> prepare_cached(std::string_view sql);

  // Compiles, binds the arguments to the parameters 1, 2, ... and runs to the end.
  template <class... Args>
  [[nodiscard]] Result<void> execute(std::string_view sql, const Args&... args) {
    Statement statement = VELTO_TRY(prepare(sql));
    VELTO_TRY(statement.bind_all(args...));
    return statement.run();
  }

  // True between BEGIN and the end of the transaction.
  [[nodiscard]] bool in_transaction() const;
  // Statements currently waiting in the cache.
  [[nodiscard]] std::size_t cached_statements() const;

  [[nodiscard]] sqlite3* native_handle() const;

 private:
  struct State;
  explicit Connection(std::unique_ptr<State> state);
  // On the heap so that cached statements keep a stable way home when the connection moves.
  std::unique_ptr<State> state_;
};

// The error of the connection's latest failed call.
Error last_error(sqlite3* db);

}  // namespace velto::sqlite
