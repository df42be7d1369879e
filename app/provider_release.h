// Waiting for the last holders of a stopped session's provider to let it go, before its state
// database may be removed or opened again: sign-out and an opening that was overtaken.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>

#include "drive-fs/sync_provider.h"

namespace velto::app {

// How long to wait, once the engine has ended, for the last holders of the provider (a layer
// callback still answering, a hydration job) to let it go. They watch the provider's stop, so
// they go at once; the bound only keeps a stuck one from holding the caller up.
inline constexpr std::chrono::milliseconds kProviderReleaseWait =
    sync::kCallbackDeadline + std::chrono::seconds(5);

// Waits until nothing holds the provider any more; false when it is still held after `wait` or
// at `stop`. Polls: the holders signal nothing when they let go. Any thread; no lock.
[[nodiscard]] bool wait_for_release(const std::weak_ptr<sync::SyncProvider>& provider,
                                    std::chrono::milliseconds wait, const std::stop_token& stop);

}  // namespace velto::app
