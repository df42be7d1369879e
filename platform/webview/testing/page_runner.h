// Driving a real window from a test that runs on the main thread: the test turns the main loop
// itself while it waits, so the window, the page and replies from other threads make progress.
#pragma once

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "drive-core/base/error.h"
#include "platform/webview/window.h"

namespace velto::webview::testing {

// How long a test waits for the window before it gives up.
inline constexpr std::chrono::seconds kPageDeadline{60};

// Turns the default main context until `done()` holds (checked at least every 10 ms, so a
// condition set by another thread is seen too) or the deadline passes; whether it holds. Main
// thread.
bool spin_until(const std::function<bool()>& done,
                std::chrono::milliseconds deadline = kPageDeadline);

// Runs `body` in the window's page as the body of an async function (it may await) and gives
// its result, read back from JSON, or the error it threw. Main thread.
[[nodiscard]] Result<nlohmann::json> run_in_page(Window& window, std::string body);

// Waits until `window` has committed a page and that page has loaded. Main thread.
[[nodiscard]] Result<void> wait_for_page(Window& window);

}  // namespace velto::webview::testing
