/*
 * Decides whether a command call may run, by matching its key, origin and labels against a
 * CommandAllowList. decide_call picks the route, lets the program's own local commands through
 * unless the grant checks them, then applies denials before permissions. The records it admits and
 * the keys listed by granted_shell_keys point into the grant, which must outlive them.
 */
#include "app/config/command_authority.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/desktop/wildcard_match.h"

namespace velto::config {
namespace {

constexpr std::string_view kShellPrefix = "plugin:";

bool context_matches(const CallContext& context, const CallOrigin& origin) {
  switch (context.kind) {
    case CallContext::Kind::Local:
      return !origin.remote_url;
    case CallContext::Kind::Remote:
      // The presence test comes first because remote_url is optional; a local call never matches a
      // remote record.
      return origin.remote_url && desktop::wildcard_match(context.url_pattern, *origin.remote_url);
  }
  return false;
}

bool any_matches(const std::vector<std::string>& patterns, std::string_view label) {
  return std::ranges::any_of(patterns, [label](const std::string& pattern) {
    return desktop::wildcard_match(pattern, label);
  });
}

const std::vector<GrantedCommand>* records_of(const CommandRecords& records, std::string_view key) {
  const auto found = records.find(key);
  return found == records.end() ? nullptr : &found->second;
}

}  // namespace

Result<AdmittedCall> decide_call(const CommandAllowList& grant, const CallRequest& request) {
  const CallRoute route =
      request.key.starts_with(kShellPrefix) ? CallRoute::ShellCommand : CallRoute::ProgramCommand;
  if (route == CallRoute::ProgramCommand && !request.origin.remote_url &&
      !grant.checks_own_commands) {
    return AdmittedCall{.route = route, .records = {}};
  }

  const auto refusal = [&] {
    return fail(fmt::format("Command {} not allowed by ACL", request.key));
  };
  if (const auto* denied = records_of(grant.denied_commands, request.key)) {
    // A denial looks at the context alone: the record's windows and webviews are not consulted, so
    // it holds for every label.
    for (const GrantedCommand& record : *denied) {
      if (context_matches(record.context, request.origin)) return refusal();
    }
  }

  AdmittedCall admitted{.route = route, .records = {}};
  if (const auto* allowed = records_of(grant.allowed_commands, request.key)) {
    for (const GrantedCommand& record : *allowed) {
      // One matching label, window or webview, is enough. With both lists empty the record admits
      // no call.
      if (context_matches(record.context, request.origin) &&
          (any_matches(record.windows, request.window_label) ||
           any_matches(record.webviews, request.webview_label))) {
        admitted.records.push_back(&record);
      }
    }
  }
  // Unlike in the early return above, having no records here means refusal.
  if (admitted.records.empty()) return refusal();
  return admitted;
}

Error command_not_found(std::string_view key) {
  return Error(fmt::format("Command {} not found", key));
}

std::vector<std::string_view> granted_shell_keys(const CommandAllowList& grant) {
  std::vector<std::string_view> keys;
  // Denials are not subtracted, so decide_call may still refuse a listed key.
  for (const auto& [key, records] : grant.allowed_commands) {
    if (key.starts_with(kShellPrefix)) keys.push_back(key);
  }
  return keys;
}

}  // namespace velto::config
