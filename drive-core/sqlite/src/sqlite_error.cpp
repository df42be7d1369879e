/*
 * Builds errors that carry a SQLite code and formats them, as in "SQLite : requête vide (code
 * 21)".
 */
#include "drive-core/sqlite/sqlite_error.h"

#include <fmt/format.h>

namespace velto::sqlite {

std::string SqliteError::display() const {
  return fmt::format("SQLite : {} (code {})", message, code);
}

Error sqlite_error(int code, std::string message) {
  return Error(SqliteError{code, std::move(message)});
}

}  // namespace velto::sqlite
