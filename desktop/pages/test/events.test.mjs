import { test } from "node:test";
import assert from "node:assert/strict";
import { subscribe } from "../src/shared/events.js";

// A native side whose confirmations the test releases by hand.
function fakeNative() {
  const subs = [];
  const listen = (name, handler) =>
    new Promise((resolve) => {
      const sub = { name, handler, active: true, confirm: () => resolve(() => { sub.active = false; }) };
      subs.push(sub);
    });
  const emit = (name, payload) => subs.filter((s) => s.active && s.name === name).forEach((s) => s.handler({ event: name, payload }));
  return { subs, listen, emit };
}

const settle = () => new Promise((r) => setImmediate(r));

test("events reach the handler until the component goes away", async () => {
  const native = fakeNative();
  const seen = [];
  const dispose = subscribe(native.listen, "queue-changed", (p) => seen.push(p));
  native.subs[0].confirm();
  await settle();
  native.emit("queue-changed", 1);
  native.emit("time-changed", 2);
  dispose();
  native.emit("queue-changed", 3);
  assert.deepEqual(seen, [1]);
  assert.equal(native.subs[0].active, false);
});

test("going away before the confirmation undoes the subscription when it arrives", async () => {
  const native = fakeNative();
  const seen = [];
  const dispose = subscribe(native.listen, "agents-changed", (p) => seen.push(p));
  dispose();
  // An event delivered meanwhile is not handed to the gone component.
  native.emit("agents-changed", "early");
  native.subs[0].confirm();
  await settle();
  assert.equal(native.subs[0].active, false);
  native.emit("agents-changed", "late");
  assert.deepEqual(seen, []);
});

test("a subscription the native side refuses leaves the page without live updates", async () => {
  const dispose = subscribe(() => Promise.reject("Command plugin:event|listen not allowed by ACL"), "x", () => {});
  await settle();
  dispose();
});
