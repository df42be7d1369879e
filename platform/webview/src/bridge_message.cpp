/*
 * Parses one bridge message, checks its shape and proof, and hands back the key and arguments.
 * Once the text has parsed, accepted and refused messages alike pass through the wiping step
 * before returning.
 */
#include "platform/webview/bridge_message.h"

#include "drive-core/base/wipe.h"

namespace velto::webview {
namespace {

bool same_proof(std::string_view given, std::string_view expected) {
  if (given.size() != expected.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < given.size(); ++i) {
    // Differing bits pile up and are never cleared, so the loop's length does not depend on where
    // a mismatch lies.
    difference |= static_cast<unsigned char>(given[i] ^ expected[i]);
  }
  return difference == 0;
}

json::Value* member(json::Value& object, const char* name) {
  auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

}  // namespace

void wipe_texts(json::Value& value) {
  if (value.is_string()) {
    wipe_text(value.get_ref<std::string&>());
  } else if (value.is_object()) {
    for (auto& item : value.items()) wipe_texts(item.value());
  } else if (value.is_array()) {
    for (json::Value& item : value) wipe_texts(item);
  }
}

std::optional<BridgeMessage> read_bridge_message(std::string_view text,
                                                 std::string_view expected_proof) {
  Result<json::Value> parsed = json::parse_value(text);
  if (!parsed) return std::nullopt;
  std::optional<BridgeMessage> message;
  if (parsed->is_object()) {
    json::Value* key = member(*parsed, "key");
    json::Value* args = member(*parsed, "args");
    json::Value* proof = member(*parsed, "proof");
    // An empty expected proof refuses every message; otherwise an empty `proof` would match it.
    if (key != nullptr && key->is_string() && args != nullptr && proof != nullptr &&
        proof->is_string() && !expected_proof.empty() &&
        same_proof(proof->get_ref<const std::string&>(), expected_proof)) {
      // The key is copied and the arguments are moved out, so the wipe below does not touch what
      // the caller receives.
      message = BridgeMessage{key->get<std::string>(), std::move(*args)};
    }
  }
  wipe_texts(*parsed);
  return message;
}

}  // namespace velto::webview
