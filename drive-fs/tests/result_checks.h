// The value of a result, or a test failure naming its error.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "drive-core/base/error.h"
#include "drive-fs/engine_interface.h"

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

// The paths of `commands`, all of them `Hydrated` (any other command shows as "?").
inline std::vector<std::filesystem::path> hydrated_paths(const std::vector<SyncCommand>& commands) {
  std::vector<std::filesystem::path> paths;
  for (const auto& command : commands) {
    const auto* done = std::get_if<command::Hydrated>(&command);
    paths.push_back(done ? done->path : std::filesystem::path("?"));
  }
  return paths;
}

}  // namespace velto::sync::testing
