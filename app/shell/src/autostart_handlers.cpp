/*
 * Answers webview calls that query, enable or disable autostart. One wrapper builds the handlers:
 * it requires the arguments to be a JSON object, runs the operation, then settles the reply with
 * the value or with the error's chained text. The handlers hold a reference to the Autostart
 * object, so it must outlive them.
 */
#include "app/shell/autostart_handlers.h"

#include <string>
#include <utility>

#include "app/shell/command_args.h"

namespace velto::shell {
namespace {

// A handler that checks the arguments' form, runs `body` and answers its value.
template <class Body>
ShellHandler handler(Body body) {
  return [body = std::move(body)](webview::Call call, const config::AdmittedCall&) {
    Result<nlohmann::json> answer = [&]() -> Result<nlohmann::json> {
      // The parsed arguments are dropped at once, so an object with extra keys passes while null
      // or an array rejects the call before the body runs.
      VELTO_TRY(CommandArgs::of(call.key, std::move(call.args)));
      return body();
    }();
    if (answer) {
      std::move(call.reply).resolve(*answer);
    } else {
      std::move(call.reply).reject(answer.error().chain_text());
    }
  };
}

}  // namespace

ShellHandlers autostart_handlers(const desktop::Autostart& autostart) {
  ShellHandlers handlers;
  handlers.emplace(std::string(kAutostartIsEnabledKey),
                   handler([&autostart]() -> Result<nlohmann::json> {
                     return VELTO_TRY(autostart.is_enabled());
                   }));
  handlers.emplace(std::string(kAutostartEnableKey),
                   handler([&autostart]() -> Result<nlohmann::json> {
                     VELTO_TRY(autostart.enable());
                     return nullptr;
                   }));
  handlers.emplace(std::string(kAutostartDisableKey),
                   handler([&autostart]() -> Result<nlohmann::json> {
                     VELTO_TRY(autostart.disable());
                     return nullptr;
                   }));
  return handlers;
}

}  // namespace velto::shell
