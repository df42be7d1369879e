// The stop for broken invariants: a failure that only a broken build or a broken invariant
// can cause ends the program with a fixed message instead of travelling as an error value.
#pragma once

#include <string_view>

namespace velto {

// Writes "erreur fatale : {message}" to standard error and aborts. Callable from any thread.
[[noreturn]] void fatal(std::string_view message);

// Stops with `message` when `condition` is false.
inline void check_invariant(bool condition, std::string_view message) {
  if (!condition) fatal(message);
}

}  // namespace velto
