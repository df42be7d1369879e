/*
 * Answers the calls by which a page starts and stops listening to events. Both handlers read the
 * arguments, check the event name's characters and pass the request to the shared event registry,
 * then settle the reply with the result or the chained error text. The registry is held by
 * reference and must outlive the returned handlers.
 */
#include "app/shell/event_handlers.h"

#include <algorithm>
#include <string>
#include <utility>

#include "app/shell/command_args.h"

namespace velto::shell {
namespace {

// The event name of `args`, checked.
Result<std::string> event_name(const CommandArgs& args) {
  std::string name = VELTO_TRY(args.required_text("event"));
  if (!valid_event_name(name)) {
    return fail(args.invalid("event",
                             "invalid value: a string, expected an event name made of "
                             "letters, digits, \"-\", \"/\", \":\" or \"_\""));
  }
  return name;
}

// Resolves with what the registry returns for the new listener. The name and the handler number
// are checked first, so a malformed call leaves the registry untouched.
void listen(webview::EventRegistry& events, webview::Call call) {
  auto answer = [&]() -> Result<nlohmann::json> {
    CommandArgs args = VELTO_TRY(CommandArgs::of(call.key, std::move(call.args)));
    std::string name = VELTO_TRY(event_name(args));
    std::uint64_t handler = VELTO_TRY(args.required_count("handler"));
    return events.listen(std::move(name), handler);
  }();
  if (answer) {
    std::move(call.reply).resolve(*answer);
  } else {
    std::move(call.reply).reject(answer.error().chain_text());
  }
}

// Needs both the event name and the listener's id. The outcome of the removal is discarded, so a
// well-formed call resolves with null whatever the registry reports.
void unlisten(webview::EventRegistry& events, webview::Call call) {
  auto answer = [&]() -> Result<nlohmann::json> {
    CommandArgs args = VELTO_TRY(CommandArgs::of(call.key, std::move(call.args)));
    std::string name = VELTO_TRY(event_name(args));
    std::uint64_t id = VELTO_TRY(args.required_count("eventId"));
    (void)events.unlisten(name, id);
    return nullptr;
  }();
  if (answer) {
    std::move(call.reply).resolve(*answer);
  } else {
    std::move(call.reply).reject(answer.error().chain_text());
  }
}

}  // namespace

bool valid_event_name(std::string_view name) {
  // The emptiness test is needed because all_of is true for an empty range. The explicit ASCII
  // ranges keep the result independent of the locale: "drive:sync/done_1" passes, "a.b" and "a b"
  // do not.
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '/' || c == ':' || c == '_';
  });
}

ShellHandlers event_handlers(webview::EventRegistry& events) {
  ShellHandlers handlers;
  handlers.emplace(std::string(kListenKey),
                   [&events](webview::Call call, const config::AdmittedCall&) {
                     listen(events, std::move(call));
                   });
  handlers.emplace(std::string(kUnlistenKey),
                   [&events](webview::Call call, const config::AdmittedCall&) {
                     unlisten(events, std::move(call));
                   });
  return handlers;
}

}  // namespace velto::shell
