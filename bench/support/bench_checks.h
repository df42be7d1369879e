// What a benchmark does with a result it cannot go on without, and how it reads a size from
// its environment.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <type_traits>
#include <utility>

#include "drive-core/base/error.h"

namespace velto::bench {

// The value of `result`; on an error, its chain on standard error and the benchmark ends.
template <class T>
T must(Result<T> result) {
  if (!result) {
    std::cerr << result.error().chain_text() << "\n";
    std::exit(1);
  }
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// The number in the environment variable `name`, or `fallback` when it is not set.
inline std::uint64_t setting(const char* name, std::uint64_t fallback) {
  if (const char* v = std::getenv(name)) return std::strtoull(v, nullptr, 10);
  return fallback;
}

}  // namespace velto::bench
