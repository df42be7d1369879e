/*
 * Initialises libsodium through a function-local static, which runs once even when threads race.
 */
#include "sodium_init.h"

#include <sodium.h>

#include "drive-core/base/fatal.h"

namespace velto::crypto::detail {

void ensure_sodium() {
  // sodium_init returns 1 if already initialised, so only a negative result is a failure.
  static const bool ready = sodium_init() >= 0;
  check_invariant(ready, "initialisation de libsodium");
}

}  // namespace velto::crypto::detail
