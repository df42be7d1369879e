/*
 * Prints the message by its length, since a string_view may lack a terminator, then aborts.
 */
#include "drive-core/base/fatal.h"

#include <cstdio>
#include <cstdlib>

namespace velto {

void fatal(std::string_view message) {
  std::fprintf(stderr, "erreur fatale : %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace velto
