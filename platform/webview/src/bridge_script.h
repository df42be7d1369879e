// The script that defines window.veltoBridge, run at document start in the top frame of the
// program's own pages only.
#pragma once

#include <string_view>

namespace velto::webview::detail {

// The name of the script message handler the bridge posts to (webkit.messageHandlers.velto).
inline constexpr const char* kMessageHandlerName = "velto";

// Each message is the JSON text {"key": text, "args": value, "proof": text}; each answer the
// JSON text {"value": value} or {"error": text}. The script holds kProofMarker where the window
// places its proof: a random text of its own, that only the script's closure knows.
extern const std::string_view kBridgeScript;
inline constexpr std::string_view kProofMarker = "@PROOF@";

}  // namespace velto::webview::detail
