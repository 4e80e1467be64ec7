#include "desktop/src/platform/page_bridge_script.hpp"

#include <unistd.h>

#include <string_view>

#include "base/core/hex.hpp"

namespace pellakin::desktop {
namespace {

// The page side of the bridge, injected into each top-level document before its own scripts.
// Every call carries the token of the navigation that made the document; the dispatcher is how
// named events come in.
constexpr const char* kBridgeScript = R"JS((() => {
  if (window.top !== window || window.__corvessa) return;
  const token = "@TOKEN@";
  // Taken now, before the page's own scripts could replace what would see the token.
  const handler = window.webkit.messageHandlers.corvessa;
  const post = handler.postMessage.bind(handler);
  const stringify = JSON.stringify, parse = JSON.parse;
  const listeners = new Map();
  const channels = new Map();
  let nextChannel = 1;
  const invoke = (command, args = {}) =>
    post(stringify({ token, command, args })).then(
      (text) => (typeof text === "string" ? parse(text) : text),
      (e) => { throw typeof e === "string" ? e : (e && e.message) || String(e); });
  const listen = (event, handler, target) =>
    invoke("plugin:event|listen", target ? { event, target } : { event }).then((id) => {
      listeners.set(id, { event, handler, target });
      return id;
    });
  const unlisten = (id) => {
    listeners.delete(id);
    return invoke("plugin:event|unlisten", { id });
  };
  const dispatch = (event, payload, window) => {
    for (const l of [...listeners.values()])
      if (l.event === event && (!l.target || l.target === window)) {
        try { l.handler({ event, payload }); } catch (e) { console.error(e); }
      }
  };
  // A progress channel for one call: its handle goes into the call's arguments.
  const channel = (onMessage) => {
    const id = nextChannel++;
    channels.set(id, onMessage);
    return "__CHANNEL__:" + id;
  };
  const toChannel = (id, message) => {
    const onMessage = channels.get(id);
    if (onMessage) try { onMessage(message); } catch (e) { console.error(e); }
  };
  Object.defineProperty(window, "__corvessa", { value: Object.freeze({ invoke, listen, unlisten, channel }) });
  Object.defineProperty(window, "__corvessa_dispatch", { value: dispatch });
  Object.defineProperty(window, "__corvessa_channel", { value: toChannel });
})();
)JS";

}  // namespace

std::string fresh_token() {
  unsigned char bytes[16];
  if (::getentropy(bytes, sizeof(bytes)) != 0) return "";
  return hex_lower(std::string_view(reinterpret_cast<const char*>(bytes), sizeof(bytes)));
}

std::string bridge_script(const std::string& token) {
  std::string script = kBridgeScript;
  script.replace(script.find("@TOKEN@"), 7, token);
  return script;
}

}  // namespace pellakin::desktop
