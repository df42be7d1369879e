// A transaction guard: BEGIN when made, ROLLBACK when left without a successful commit.
#pragma once

#include "drive-core/base/error.h"
#include "drive-core/sqlite/connection.h"

namespace velto::sqlite {

class Transaction {
 public:
  // Runs "BEGIN" on the connection, which must outlive the guard.
  [[nodiscard]] static Result<Transaction> begin(Connection& connection);

  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  // Rolls back when the transaction is still open; a failed rollback is ignored.
  ~Transaction();

  // Runs "COMMIT". When it fails and SQLite left the transaction open (a busy database, a
  // deferred constraint), the transaction is rolled back so that the connection is usable again;
  // the commit's error is returned either way. The guard is done after this call.
  [[nodiscard]] Result<void> commit();

  // Runs "ROLLBACK". The guard is done after this call.
  [[nodiscard]] Result<void> rollback();

 private:
  explicit Transaction(Connection* connection) : connection_(connection) {}
  Connection* connection_;  // null once committed or rolled back
};

}  // namespace velto::sqlite
