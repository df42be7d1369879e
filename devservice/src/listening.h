// Waiting for an HTTP endpoint of the service to run, with a bound.
#pragma once

#include <atomic>
#include <chrono>
#include <string_view>

#include "drive-core/base/error.h"

namespace httplib {
class Server;
}  // namespace httplib

namespace velto::devservice {

// How long `DevService::start` waits for each endpoint to run.
inline constexpr std::chrono::milliseconds kListenTimeout{10'000};

// Waits until `server` runs: its stop only takes effect from then on. Fails with "Le point
// d'entrée {url} n'écoute pas" as soon as `listen_ended` is set (the listen has returned, for
// instance because it failed) or once `timeout` has passed.
[[nodiscard]] Result<void> wait_until_listening(const httplib::Server& server,
                                                const std::atomic<bool>& listen_ended,
                                                std::string_view url,
                                                std::chrono::milliseconds timeout = kListenTimeout);

}  // namespace velto::devservice
