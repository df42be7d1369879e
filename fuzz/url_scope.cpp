// The check of an address the window's page asks to open, over
// "{with}\n{allow patterns}\n{deny patterns}\n{address}" (patterns separated by tabs, an empty
// `with` meaning none; the address takes the rest, line feeds included), against those patterns
// and against the window's own scope. An address admitted at all is one URI: only the
// characters of the header, each "%" followed by two hexadecimal digits, a scheme first, so
// never a control character, a space or a byte above 0x7f. Given that, the decision is exactly
// "no `with`, no deny pattern matches, some allow pattern matches" (matched by a reference
// matcher), so a deny pattern always wins; every refusal has the header's text.
#include <optional>
#include <string>
#include <vector>

#include "app/config/command_allow_list.h"
#include "app/config/permission_catalogue.h"
#include "drive-core/base/fatal.h"
#include "fuzz/fuzz_target.h"
#include "platform/desktop/opener.h"

using velto::check_invariant;
namespace config = velto::config;
namespace desktop = velto::desktop;

namespace {

bool any_matches(const std::vector<std::string>& patterns, std::string_view url) {
  for (const auto& p : patterns) {
    if (velto::fuzz::reference_wildcard_match(p, url)) return true;
  }
  return false;
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// What the header promises of every admitted address, checked here on its own.
bool looks_like_one_uri(std::string_view url) {
  constexpr std::string_view kMarks = "-._~:/?#[]@!$&'()*+,;=%";
  for (std::size_t i = 0; i < url.size(); ++i) {
    const char c = url[i];
    if (!is_alpha(c) && !is_digit(c) && kMarks.find(c) == std::string_view::npos) return false;
    if (c == '%' && (i + 2 >= url.size() || !is_hex(url[i + 1]) || !is_hex(url[i + 2]))) {
      return false;
    }
  }
  // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":"
  if (url.empty() || !is_alpha(url[0])) return false;
  std::size_t i = 1;
  while (i < url.size() && (is_alpha(url[i]) || is_digit(url[i]) || url[i] == '+' ||
                            url[i] == '-' || url[i] == '.')) {
    ++i;
  }
  return i < url.size() && url[i] == ':';
}

std::vector<std::string> split_patterns(std::string_view field) {
  std::vector<std::string> patterns;
  if (field.empty()) return patterns;
  while (true) {
    const auto at = field.find('\t');
    patterns.emplace_back(field.substr(0, at));
    if (at == std::string_view::npos) return patterns;
    field.remove_prefix(at + 1);
  }
}

// The allow and deny patterns of the main window's opener: its global scope and every scope of
// its commands.
struct ProgramScope {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

const ProgramScope& program_scope() {
  static const ProgramScope scope = [] {
    const config::CommandAllowList grant =
        config::main_window_grant(config::build_permission_catalogue());
    ProgramScope s;
    auto add = [&s](const config::ScopeSet& set) {
      auto allow = config::url_patterns(set.allow);
      auto deny = config::url_patterns(set.deny);
      check_invariant(allow.has_value() && deny.has_value(), "portée du programme illisible");
      s.allow.insert(s.allow.end(), allow->begin(), allow->end());
      s.deny.insert(s.deny.end(), deny->begin(), deny->end());
    };
    if (auto global = grant.global_scopes.find("opener"); global != grant.global_scopes.end()) {
      add(global->second);
    }
    for (const auto& [ref, set] : grant.command_scopes) add(set);
    check_invariant(!s.allow.empty(), "portée du programme vide");
    return s;
  }();
  return scope;
}

void check_refusal(const velto::Result<void>& checked, std::string_view url) {
  check_invariant(checked.error().chain_text() == "Adresse non autorisée : " + std::string(url),
                  "refus d'adresse d'un autre texte");
}

void check_scope(std::string_view url, const std::optional<std::string>& with,
                 const std::vector<std::string>& allow, const std::vector<std::string>& deny,
                 bool one_uri) {
  const auto checked = desktop::url_in_scope(url, with, allow, deny);
  const bool expected = one_uri && !with && !any_matches(deny, url) && any_matches(allow, url);
  check_invariant(checked.has_value() == expected, "adresse jugée autrement que sa référence");
  if (!checked) check_refusal(checked, url);
  // The same patterns on both sides: what one admits the other refuses.
  const auto both = desktop::url_in_scope(url, std::nullopt, allow, allow);
  check_invariant(!both, "adresse admise malgré un motif de refus qui la désigne");
  check_refusal(both, url);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto fields = velto::fuzz::split_fields(velto::fuzz::input_text(data, size), '\n', 4);
  const std::string_view url = fields[3];
  const std::vector<std::string> everything = {"*"};
  const auto alone = desktop::url_in_scope(url, std::nullopt, everything, {});
  if (alone) {
    check_invariant(looks_like_one_uri(url), "adresse admise qui n'est pas un URI");
  } else {
    check_refusal(alone, url);
  }
  check_invariant(!desktop::url_in_scope(url, std::nullopt, everything, everything),
                  "adresse admise malgré « * » en refus");
  std::optional<std::string> with;
  if (!fields[0].empty()) with = std::string(fields[0]);
  check_scope(url, with, split_patterns(fields[1]), split_patterns(fields[2]), alone.has_value());
  check_scope(url, std::nullopt, program_scope().allow, program_scope().deny, alone.has_value());
  return 0;
}

void velto::fuzz::write_seeds(Seeds& seeds) {
  const std::string web = "mailto:*\ttel:*\thttp://*\thttps://*";
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"https", {"", web, "", "https://app.velto-drive.example/inscription"}},
      {"http-query", {"", web, "", "http://exemple.fr/page?x=1"}},
      {"mailto", {"", web, "", "mailto:aide@exemple.fr?subject=Aide"}},
      {"tel", {"", web, "", "tel:+33-1-23-45-67-89"}},
      {"ipv6", {"", web, "", "http://[::1]:8080/a/b?c=d&e=f#g"}},
      {"escape", {"", web, "", "https://exemple.fr/caf%C3%A9"}},
      {"file", {"", web, "", "file:///etc/passwd"}},
      {"data", {"", web, "", "data:text/html,<script>alert(1)</script>"}},
      {"upper-scheme", {"", web, "", "HTTPS://exemple.fr"}},
      {"with-program", {"firefox", web, "", "https://exemple.fr"}},
      {"deny-wins", {"", "https://*", "https://interdit.example/*", "https://interdit.example/x"}},
      {"deny-other", {"", "https://*", "https://interdit.example/*", "https://permis.example/x"}},
      {"deny-star", {"", "*", "*", "https://exemple.fr"}},
      {"no-allow", {"", "", "", "https://exemple.fr"}},
      {"line-feed", {"", "*", "", "https://a\nb"}},
      {"header-injection", {"", "*", "", "https://exemple.fr/\r\nSet-Cookie: x"}},
      {"nul", {"", "*", "", std::string("https://exemple.fr/a\0b", 22)}},
      {"delete", {"", "*", "", "https://exemple.fr/\x7f"}},
      {"tab", {"", "*", "", "https://exemple.fr/\t"}},
      {"space", {"", "*", "", "https://exemple.fr/a b"}},
      {"leading-space", {"", "*", "", " https://exemple.fr"}},
      {"high-byte", {"", "*", "", "https://exemple.fr/café"}},
      {"angle", {"", "*", "", "https://exemple.fr/<script>"}},
      {"quote", {"", "*", "", "https://exemple.fr/a\"b"}},
      {"backslash", {"", "*", "", "https://exemple.fr/a\\b"}},
      {"bad-escape", {"", "*", "", "https://exemple.fr/%zz"}},
      {"short-escape", {"", "*", "", "https://exemple.fr/%4"}},
      {"port-too-big", {"", "*", "", "https://exemple.fr:99999/"}},
      {"no-scheme", {"", "*", "", "exemple.fr/page"}},
      {"network-path", {"", "*", "", "//exemple.fr/page"}},
      {"empty", {"", "*", "", ""}},
      {"program-site", {"", "", "", "https://app.velto-drive.example/compte"}},
      {"javascript", {"", "*", "", "javascript:alert(1)"}},
  };
  for (const auto& [name, fields] : cases) seeds.add(name, join_fields(fields, '\n'));
}
