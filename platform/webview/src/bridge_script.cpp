#include "bridge_script.h"

namespace velto::webview::detail {

// The handler and JSON functions are taken before any page script runs, so a page script that
// replaces them later cannot reroute the bridge. The proof stays inside the closure: a frame
// of another origin cannot read it, so its own messages to the handler are refused.
const std::string_view kBridgeScript = R"js((() => {
  const proof = '@PROOF@';
  const handler = window.webkit.messageHandlers.velto;
  const post = handler.postMessage.bind(handler);
  const to_json = JSON.stringify;
  const from_json = JSON.parse;
  const as_text = (reason) =>
    typeof reason === 'string' ? reason
      : reason && typeof reason.message === 'string' ? reason.message : String(reason);
  const handlers = new Map();
  let next_handler = 1;
  const bridge = Object.freeze({
    invoke(key, args) {
      let message;
      try {
        message = to_json({ key: String(key), args: args === undefined ? {} : args, proof });
      } catch (reason) {
        return Promise.reject(as_text(reason));
      }
      return post(message).then(
        (answer) => {
          const settled = from_json(answer);
          if ('error' in settled) throw settled.error;
          return settled.value;
        },
        (reason) => { throw as_text(reason); });
    },
    register(fn) {
      const id = next_handler++;
      handlers.set(id, fn);
      return id;
    },
    unregister(id) {
      handlers.delete(id);
    },
    deliver(id, payload) {
      const fn = handlers.get(id);
      if (fn) fn(payload);
    },
  });
  Object.defineProperty(window, 'veltoBridge', { value: bridge, enumerable: true });
})();
)js";

}  // namespace velto::webview::detail
