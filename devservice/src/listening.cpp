#include "listening.h"

#include <fmt/format.h>
#include <httplib.h>

#include <thread>

namespace velto::devservice {

Result<void> wait_until_listening(const httplib::Server& server,
                                  const std::atomic<bool>& listen_ended, std::string_view url,
                                  std::chrono::milliseconds timeout) {
  // The library tells neither when it starts running nor when its listen fails: look at both,
  // a millisecond apart.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!server.is_running()) {
    if (listen_ended.load()) {
      return fail(fmt::format("Le point d'entrée {} n'écoute pas : son écoute a échoué", url));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return fail(
          fmt::format("Le point d'entrée {} n'écoute pas après {} ms", url, timeout.count()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return {};
}

}  // namespace velto::devservice
