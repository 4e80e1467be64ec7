#include "desktop/src/window/media_player_script.hpp"

#include <fmt/format.h>

namespace pellakin::desktop {
namespace {

// `@BASE@` is the loopback address that stands for "cvmedia://".
constexpr std::string_view kPlayerScript = R"JS((() => {
  const base = "@BASE@", scheme = /^\s*cvmedia:\/\//i;
  const toServer = (v) => { const s = String(v); return scheme.test(s) ? base + s.replace(scheme, "") : s; };
  const toPage = (v) => typeof v === "string" && v.startsWith(base) ? "cvmedia://" + v.slice(base.length) : v;
  const isMedia = (el) => el instanceof HTMLMediaElement || el instanceof HTMLSourceElement;
  const isSrc = (name) => String(name).toLowerCase() === "src";
  const E = Element.prototype, setAttr = E.setAttribute, getAttr = E.getAttribute;
  E.setAttribute = function (name, value) {
    return setAttr.call(this, name, isMedia(this) && isSrc(name) ? toServer(value) : value);
  };
  E.getAttribute = function (name) {
    const v = getAttr.call(this, name);
    return isMedia(this) && isSrc(name) ? toPage(v) : v;
  };
  const wrap = (proto, name, setter) => {
    const d = Object.getOwnPropertyDescriptor(proto, name);
    if (!d || !d.get) return;
    Object.defineProperty(proto, name, {
      configurable: true, enumerable: d.enumerable,
      get() { return toPage(d.get.call(this)); },
      set: setter && d.set ? function (v) { d.set.call(this, toServer(v)); } : d.set,
    });
  };
  wrap(HTMLMediaElement.prototype, "src", true);
  wrap(HTMLSourceElement.prototype, "src", true);
  wrap(HTMLMediaElement.prototype, "currentSrc", false);
  const PageAudio = window.Audio;
  const Audio = function Audio(src) { return src === undefined ? new PageAudio() : new PageAudio(toServer(src)); };
  Audio.prototype = PageAudio.prototype;
  window.Audio = Audio;
  // Elements from markup (the parser, innerHTML) get their addresses without the setters.
  const fix = (el) => {
    if (!isMedia(el)) return;
    const v = getAttr.call(el, "src");
    if (v === null || !scheme.test(v)) return;
    setAttr.call(el, "src", toServer(v));
    // A source's new address is not looked at again once its player has given up on it.
    const player = el.parentElement;
    if (el instanceof HTMLSourceElement && player instanceof HTMLMediaElement &&
        player.networkState === HTMLMediaElement.NETWORK_NO_SOURCE)
      player.load();
  };
  const sweep = (node) => {
    if (node.nodeType !== 1) return;
    fix(node);
    for (const el of node.querySelectorAll("video, audio, source")) fix(el);
  };
  new MutationObserver((records) => {
    for (const r of records) {
      if (r.type === "attributes") fix(r.target);
      else for (const n of r.addedNodes) sweep(n);
    }
  }).observe(document, { subtree: true, childList: true, attributes: true, attributeFilter: ["src"] });
})();
)JS";

}  // namespace

std::string media_player_script(uint16_t port, std::string_view token) {
  std::string script(kPlayerScript);
  const auto base = fmt::format("http://127.0.0.1:{}/{}/", port, token);
  script.replace(script.find("@BASE@"), 6, base);
  return script;
}

}  // namespace pellakin::desktop
