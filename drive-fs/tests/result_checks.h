// The value of a result, or a test failure naming its error.
#pragma once

#include <gtest/gtest.h>

#include <type_traits>
#include <utility>

#include "drive-core/base/error.h"

namespace velto::sync::testing {

// The value of `result`, or a test failure naming its error and a default value.
template <class T>
T ok(Result<T> result) {
  if (!result) {
    ADD_FAILURE() << result.error().chain_text();
    if constexpr (!std::is_void_v<T>) return T{};
  }
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace velto::sync::testing
