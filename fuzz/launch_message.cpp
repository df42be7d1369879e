// The launch message a first instance reads from a second launch, over any line. A launch it
// reads, written again, reads back as itself (its arguments left out when the line would be
// too long to send).
#include <string>

#include "drive-core/base/fatal.h"
#include "fuzz/fuzz_target.h"
#include "platform/desktop/single_instance.h"

using velto::check_invariant;
namespace desktop = velto::desktop;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto launch = desktop::decode_launch_message(velto::fuzz::input_text(data, size));
  if (!launch) return 0;
  const std::string line = desktop::encode_launch_message(*launch);
  check_invariant(line.ends_with('\n') && line.find('\n') == line.size() - 1,
                  "message de lancement sur plusieurs lignes");
  const auto again =
      desktop::decode_launch_message(std::string_view(line).substr(0, line.size() - 1));
  check_invariant(again.has_value(), "le message écrit ne se relit pas");
  desktop::Launch expected = *launch;
  if (again->args.empty()) expected.args.clear();
  check_invariant(*again == expected, "le message écrit ne se relit pas à l'identique");
  return 0;
}

void velto::fuzz::write_seeds(Seeds& seeds) {
  const std::pair<std::string, desktop::Launch> launches[] = {
      {"plain", {{"velto-drive"}, "/home/demo", ""}},
      {"arguments", {{"velto-drive", "--montrer", "été.txt", ""}, "/", "jeton-42"}},
      {"escapes", {{"a\nb", "\"\\", "\x01"}, "/tmp", "x"}},
      {"no-arguments", {{}, "", ""}},
  };
  for (const auto& [name, launch] : launches) {
    std::string line = desktop::encode_launch_message(launch);
    line.pop_back();
    seeds.add(name, line);
  }
  seeds.add("no-token", R"({"args":["a"],"cwd":"/"})");
  seeds.add("token-not-text", R"({"args":[],"cwd":"/","activation_token":7})");
  seeds.add("args-not-texts", R"({"args":[1],"cwd":"/"})");
  seeds.add("duplicate-cwd", R"({"args":[],"cwd":"/a","cwd":"/b"})");
}
