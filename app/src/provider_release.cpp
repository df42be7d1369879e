/*
 * Polls every 10 ms until the provider's last owner lets go, giving false on a stop request or at
 * the deadline.
 */
#include "app/provider_release.h"

#include <thread>

namespace velto::app {

bool wait_for_release(const std::weak_ptr<sync::SyncProvider>& provider,
                      std::chrono::milliseconds wait, const std::stop_token& stop) {
  constexpr auto kPoll = std::chrono::milliseconds(10);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // Expiry is tested first, so an empty pointer gives true at once, even after a stop request.
  while (!provider.expired()) {
    if (stop.stop_requested() || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPoll);
  }
  return true;
}

}  // namespace velto::app
