// The bridge message the window reads from its page, over any text. A message it accepts
// carries the window's proof and a text key; written again with that proof it reads back as
// itself, and with any other proof it is refused.
#include "platform/webview/bridge_message.h"

#include <string>

#include "drive-core/base/fatal.h"
#include "fuzz/fuzz_target.h"

using velto::check_invariant;
namespace json = velto::json;
namespace webview = velto::webview;

namespace {

constexpr std::string_view kProof = "0123456789abcdef0123456789abcdef";

std::string written(const webview::BridgeMessage& message, std::string_view proof) {
  const json::Value document = {
      {"key", message.key}, {"args", message.args}, {"proof", std::string(proof)}};
  return document.dump();  // the reader took only UTF-8 texts
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = velto::fuzz::input_text(data, size);
  const auto message = webview::read_bridge_message(text, kProof);
  check_invariant(!webview::read_bridge_message(text, ""), "un message lu sans preuve attendue");
  if (!message) return 0;
  const std::string line = written(*message, kProof);
  const auto again = webview::read_bridge_message(line, kProof);
  check_invariant(again.has_value(), "le message écrit ne se relit pas");
  check_invariant(again->key == message->key && again->args == message->args,
                  "le message écrit ne se relit pas à l'identique");
  std::string other(kProof);
  other.back() = other.back() == 'f' ? 'e' : 'f';
  check_invariant(!webview::read_bridge_message(written(*message, other), kProof),
                  "un message d'une autre preuve est lu");
  return 0;
}

void velto::fuzz::write_seeds(Seeds& seeds) {
  const std::string proof(kProof);
  seeds.add(
      "login",
      R"({"key":"login","args":{"username":"démo","password":"secret","root":"/home/d/Velto-Drive"},"proof":")" +
          proof + R"("})");
  seeds.add("no-args-member", R"({"key":"get_state","proof":")" + proof + R"("})");
  seeds.add("no-proof", R"({"key":"get_state","args":{}})");
  seeds.add("wrong-proof",
            R"({"key":"get_state","args":{},"proof":"00000000000000000000000000000000"})");
  seeds.add("short-proof", R"({"key":"get_state","args":{},"proof":"0123"})");
  seeds.add("key-not-text", R"({"key":5,"args":{},"proof":")" + proof + R"("})");
  seeds.add("array", R"([{"key":"x","args":{},"proof":")" + proof + R"("}])");
  seeds.add("nested-args",
            R"({"key":"set_rule","args":{"path":"a/b","rule":["x",{"y":null}]},"proof":")" + proof +
                R"("})");
  seeds.add("duplicate-proof",
            R"({"key":"x","args":{},"proof":"nope","proof":")" + proof + R"("})");
}
