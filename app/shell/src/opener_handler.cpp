/*
 * Opens an address for a page, provided the scopes of its grant admit it. The handler reads the
 * arguments, collects the allow and deny patterns that apply to the admitted call, checks the
 * address against them and then launches it. A failure at one step ends the call with a rejection,
 * so the launcher is not reached unless the steps before it succeeded. The grant is held by
 * reference and must outlive the handler.
 */
#include "app/shell/opener_handler.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/shell/command_args.h"
#include "platform/desktop/opener.h"

namespace velto::shell {
namespace {

constexpr std::string_view kOpenerPlugin = "opener";

struct UrlScope {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

// Appends to the patterns already gathered. Both lists are read before either is added, so a
// failure leaves `into` unchanged.
Result<void> add_scope(const config::ScopeSet& scope, UrlScope& into) {
  std::vector<std::string> allow = VELTO_TRY(config::url_patterns(scope.allow));
  std::vector<std::string> deny = VELTO_TRY(config::url_patterns(scope.deny));
  into.allow.insert(into.allow.end(), allow.begin(), allow.end());
  into.deny.insert(into.deny.end(), deny.begin(), deny.end());
  return {};
}

// The address patterns the call is held to. A scope value that does not read fails the call:
// skipping a deny value would admit what it refuses.
Result<UrlScope> scope_of(const config::CommandAllowList& grant,
                          const config::AdmittedCall& admitted) {
  UrlScope scope;
  if (auto global = grant.global_scopes.find(kOpenerPlugin); global != grant.global_scopes.end()) {
    VELTO_TRY(add_scope(global->second, scope));
  }
  // Scopes add up: with one global allow pattern and two records bringing one and two more, the
  // call is held to four. Deny patterns are pooled too, so one record's refusal is checked
  // alongside another record's allowance.
  for (const config::GrantedCommand* record : admitted.records) {
    if (!record->scope_ref) continue;
    auto own = grant.command_scopes.find(*record->scope_ref);
    // A reference to an absent scope is an error, since passing over it could lose deny patterns.
    if (own == grant.command_scopes.end()) {
      return fail("Portée d'adresse introuvable dans les autorisations de la fenêtre");
    }
    VELTO_TRY(add_scope(own->second, scope));
  }
  return scope;
}

Result<void> open_in_scope(const config::CommandAllowList& grant, const UrlLauncher& launch,
                           webview::Call& call, const config::AdmittedCall& admitted) {
  CommandArgs args = VELTO_TRY(CommandArgs::of(call.key, std::move(call.args)));
  std::string url = VELTO_TRY(args.required_text("url"));
  std::optional<std::string> with = VELTO_TRY(args.optional_text("with"));
  UrlScope scope = VELTO_TRY(scope_of(grant, admitted));
  // `with` takes part in this check alone; the launcher receives just the address.
  VELTO_TRY(desktop::url_in_scope(url, with, scope.allow, scope.deny));
  VELTO_TRY(launch(url));
  return {};
}

}  // namespace

ShellHandler open_url_handler(const config::CommandAllowList& grant, UrlLauncher launch) {
  return [&grant, launch = std::move(launch)](webview::Call call,
                                              const config::AdmittedCall& admitted) {
    Result<void> opened = open_in_scope(grant, launch, call, admitted);
    if (opened) {
      std::move(call.reply).resolve(nullptr);
    } else {
      std::move(call.reply).reject(opened.error().chain_text());
    }
  };
}

}  // namespace velto::shell
