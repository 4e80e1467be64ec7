import { test } from "node:test";
import assert from "node:assert/strict";
import { visiblePoll } from "../src/shared/poll.js";

function fakeDocument(state) {
  const listeners = new Set();
  return {
    visibilityState: state,
    addEventListener: (name, f) => name === "visibilitychange" && listeners.add(f),
    removeEventListener: (name, f) => listeners.delete(f),
    set(state) { this.visibilityState = state; for (const f of [...listeners]) f(); },
    listeners,
  };
}
function fakeTimers() {
  const live = new Map();
  let next = 1;
  return {
    setInterval: (f, ms) => { live.set(next, { f, ms }); return next++; },
    clearInterval: (id) => live.delete(id),
    tick() { for (const { f } of [...live.values()]) f(); },
    live,
  };
}

test("loads on show and on each tick while visible; nothing while hidden; stop ends it", () => {
  const doc = fakeDocument("visible");
  const timers = fakeTimers();
  let loads = 0;
  const stop = visiblePoll(doc, () => loads++, 60000, timers);
  assert.equal(loads, 1);
  assert.deepEqual([...timers.live.values()].map((t) => t.ms), [60000]);
  timers.tick();
  assert.equal(loads, 2);
  doc.set("hidden");
  assert.equal(timers.live.size, 0);
  timers.tick();
  assert.equal(loads, 2);
  doc.set("visible");
  assert.equal(loads, 3);
  assert.equal(timers.live.size, 1);
  stop();
  assert.equal(timers.live.size, 0);
  assert.equal(doc.listeners.size, 0);
});

test("a page hidden from the start asks nothing until shown", () => {
  const doc = fakeDocument("hidden");
  const timers = fakeTimers();
  let loads = 0;
  const stop = visiblePoll(doc, () => loads++, 10000, timers);
  assert.equal(loads, 0);
  assert.equal(timers.live.size, 0);
  doc.set("visible");
  assert.equal(loads, 1);
  stop();
});
