// The SQLite result code a failed call's error carries, for the tests' assertions.
#pragma once

#include "drive-core/base/error.h"
#include "drive-core/sqlite/sqlite_error.h"

namespace velto::sqlite {

// The extended result code of the error's SqliteError, or -1 when it carries none.
inline int sqlite_code(const Error& error) {
  const auto* payload = error.find<SqliteError>();
  return payload != nullptr ? payload->code : -1;
}

}  // namespace velto::sqlite
