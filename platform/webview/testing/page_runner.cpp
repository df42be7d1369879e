/*
 * Lets a test wait on the main thread while the window keeps working. spin_until turns the default
 * main context, run_in_page uses it to wait for the page's reply, and wait_for_page first spins
 * for a committed page, then has a script await the load.
 */
#include "platform/webview/testing/page_runner.h"

#include <glib.h>

#include <memory>
#include <optional>
#include <utility>

namespace velto::webview::testing {

bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  // An iteration that may block sleeps until some source is ready, so this empty timer makes sure
  // a quiet loop still gets to look at the clock.
  guint wake = g_timeout_add(
      10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool held = done();
  while (!held && std::chrono::steady_clock::now() < end) {
    g_main_context_iteration(nullptr, TRUE);
    held = done();
  }
  g_source_remove(wake);
  return held;
}

Result<nlohmann::json> run_in_page(Window& window, std::string body) {
  // Shared with the callback, so a reply that comes after the deadline still writes to live
  // memory.
  auto result = std::make_shared<std::optional<Result<std::string>>>();
  window.run_in_page(std::move(body),
                     [result](Result<std::string> value) { *result = std::move(value); });
  if (!spin_until([&] { return result->has_value(); })) {
    return fail("le script de la page n'a pas fini à temps");
  }
  if (!result->value()) return fail(result->value().error());
  // With exceptions off, text that is not JSON gives a discarded value, tested next.
  nlohmann::json value = nlohmann::json::parse(*result->value(), nullptr, false);
  if (value.is_discarded()) return fail("réponse de la page illisible : " + *result->value());
  return value;
}

Result<void> wait_for_page(Window& window) {
  if (!spin_until([&] { return window.pages_committed() > 0; })) {
    return fail("aucune page chargée à temps");
  }
  // The load event does not come again for a complete page, hence the readyState check first.
  Result<nlohmann::json> loaded = run_in_page(window, R"js(
    if (document.readyState !== 'complete') {
      await new Promise((resolve) => window.addEventListener('load', resolve, { once: true }));
    }
    return true;)js");
  if (!loaded) return fail(loaded.error());
  return {};
}

}  // namespace velto::webview::testing
