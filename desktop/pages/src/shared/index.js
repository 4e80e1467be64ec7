// The shared page module: the renderer, the bridge and the application's page-side vocabulary.
import "./styles.css";
import { h, render } from "preact";
import { useEffect, useRef } from "preact/hooks";
import { invoke, listen } from "./bridge.js";
import { makeCommands } from "./commands.js";
import { subscribe } from "./events.js";
import { visiblePoll } from "./poll.js";

export { h, render, Fragment } from "preact";
export { useState, useEffect, useMemo, useRef, useCallback } from "preact/hooks";
export { invoke, listen, channel } from "./bridge.js";
export { captureKinds, makeCommands } from "./commands.js";

export const commands = makeCommands(invoke);

// Calls `handler` with the payload of every `name` event while the component is shown; a new
// name subscribes anew.
export function useEvent(name, handler) {
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => subscribe(listen, name, (payload) => latest.current(payload)), [name]);
}

// Calls `load` at once and every `ms` while the page is visible and `enabled` holds; every
// timer stops when the page is hidden or the component goes.
export function usePoll(load, ms, enabled = true) {
  const latest = useRef(load);
  latest.current = load;
  useEffect(() => (enabled ? visiblePoll(document, () => latest.current(), ms) : undefined), [ms, enabled]);
}

// Renders a page's root component into its `app` element.
export function mount(Root) {
  render(h(Root, null), document.getElementById("app"));
}
