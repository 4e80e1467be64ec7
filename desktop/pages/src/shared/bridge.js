// The page's end of the native bridge, which the shell injects into every top-level document.
const native = () => globalThis.window && window.__corvessa;

// The reply value, or a rejection with the hub's error sentence.
export function invoke(command, args = {}) {
  const bridge = native();
  if (!bridge) return Promise.reject("The native bridge is not available.");
  return bridge.invoke(command, args);
}

// Resolves to the unsubscribe function. Without `target` the handler hears the event whatever
// window it was sent to.
export function listen(event, handler, target) {
  const bridge = native();
  if (!bridge) return Promise.reject("The native bridge is not available.");
  return bridge.listen(event, handler, target).then((id) => () => bridge.unlisten(id).catch(() => {}));
}

// A progress channel for one call: pass the handle as the call's progress argument.
export function channel(onMessage) {
  const bridge = native();
  if (!bridge) throw new Error("The native bridge is not available.");
  return bridge.channel(onMessage);
}
