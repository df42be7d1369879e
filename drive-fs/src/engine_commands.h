// The engine's handling of its inbox's commands, and its reads of the remote side.
#pragma once

#include <chrono>
#include <filesystem>
#include <unordered_map>

#include "drive-core/base/error.h"
#include "drive-fs/engine_interface.h"
#include "drive-fs/sync_provider.h"

namespace velto::sync::detail {

struct PathHash {
  std::size_t operator()(const std::filesystem::path& path) const noexcept {
    return std::filesystem::hash_value(path);
  }
};

// Local paths waiting to be pushed: the time of their last event, or of their next retry.
using PendingPaths =
    std::unordered_map<std::filesystem::path, std::chrono::steady_clock::time_point, PathHash>;

// The remote side read into the database and onto the disk: the whole tree while no cursor is
// stored, else the change feed from it. True when it brought changes (a whole tree always does).
[[nodiscard]] Result<bool> read_remote_side(SyncProvider& provider);

// Handles one command at `now`, as the engine's header says; `pending` takes local events.
// Fails with the first failure of the handling.
[[nodiscard]] Result<void> handle_command(SyncProvider& provider, const SyncCommand& command,
                                          PendingPaths& pending,
                                          std::chrono::steady_clock::time_point now);

}  // namespace velto::sync::detail
