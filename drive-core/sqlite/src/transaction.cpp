/*
 * Ties a SQLite transaction to an object that rolls back when dropped unfinished. A null
 * `connection_` means finished or moved from; otherwise it points at the connection, which must
 * stay in place.
 */
#include "drive-core/sqlite/transaction.h"

#include <utility>

#include "drive-core/base/fatal.h"

namespace velto::sqlite {

Result<Transaction> Transaction::begin(Connection& connection) {
  VELTO_TRY(connection.execute_batch("BEGIN"));
  return Transaction(&connection);
}

Transaction::Transaction(Transaction&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)) {}

Transaction::~Transaction() {
  if (connection_ != nullptr) (void)rollback();
}

Result<void> Transaction::commit() {
  check_invariant(connection_ != nullptr, "transaction SQLite déjà terminée");
  Connection* connection = std::exchange(connection_, nullptr);
  // A failed COMMIT, for instance on a busy database, can leave the transaction open; it is then
  // rolled back, and the commit's error is still returned.
  auto committed = connection->execute_batch("COMMIT");
  if (!committed && connection->in_transaction()) (void)connection->execute_batch("ROLLBACK");
  return committed;
}

Result<void> Transaction::rollback() {
  check_invariant(connection_ != nullptr, "transaction SQLite déjà terminée");
  Connection* connection = std::exchange(connection_, nullptr);
  // Some errors make SQLite roll back by itself, and a ROLLBACK would then fail.
  if (!connection->in_transaction()) return {};
  return connection->execute_batch("ROLLBACK");
}

}  // namespace velto::sqlite
