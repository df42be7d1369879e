// Reading one message of the page's bridge: the JSON text {"key": text, "args": value,
// "proof": text} that the bridge script posts (bridge_script.h). The proof is the window's own
// random text, which only the bridge script of its top frame knows: the message handler can be
// reached from every frame of the page, a frame of another origin included, and the view's
// address says nothing of which frame sent a message.
//
// A message may carry the password of a sign-in: every text of the document that is not handed
// back is zeroed before it is freed. Any thread; no lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "drive-core/base/json.h"

namespace velto::webview {

struct BridgeMessage {
  std::string key;
  json::Value args;
};

// The message, or none when `text` is no JSON object with a text `key`, a member `args` and a
// text `proof` equal to `expected_proof` (compared without stopping at the first difference).
// Members of any other name are ignored.
[[nodiscard]] std::optional<BridgeMessage> read_bridge_message(std::string_view text,
                                                               std::string_view expected_proof);

// Zeroes every text of `value`, member names included, before it is freed.
void wipe_texts(json::Value& value);

}  // namespace velto::webview
