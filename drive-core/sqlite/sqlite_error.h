// The error of the SQLite binding: SQLite's extended result code and its message.
#pragma once

#include <string>

#include "drive-core/base/error.h"

namespace velto::sqlite {

// Rides inside a velto::Error as its typed payload (`error.find<SqliteError>()`).
//
// `code` is SQLite's extended result code (SQLITE_CONSTRAINT_PRIMARYKEY, SQLITE_BUSY, ...). The
// binding's own refusals use SQLite's code of the same meaning: SQLITE_CANTOPEN for a path that
// is not UTF-8 text, SQLITE_MISMATCH for a value of the wrong storage type, SQLITE_RANGE for a
// column that does not exist, SQLITE_MISUSE for an empty statement.
struct SqliteError {
  int code = 0;
  std::string message;  // SQLite's own message, or the binding's description

  // The primary result code (SQLITE_CONSTRAINT for SQLITE_CONSTRAINT_PRIMARYKEY, ...).
  [[nodiscard]] int primary_code() const { return code & 0xff; }

  // "SQLite : {message} (code {code})".
  [[nodiscard]] std::string display() const;
};

// A velto::Error carrying a SqliteError.
Error sqlite_error(int code, std::string message);

}  // namespace velto::sqlite
