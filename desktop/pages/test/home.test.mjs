import { test } from "node:test";
import assert from "node:assert/strict";
import {
  firstTab, hasTabParam, updateBanner, updateCheckMessage, queueLine, queueWaiting, notificationsHeading,
  notificationAge, wordCount, timerText, addMessage, siteCheck, siteMessage, siteListFull, changeSettings,
  answeredChange, versionsLine,
} from "../src/pages/home_text.js";

test("the first tab comes from a valid tab parameter only", () => {
  assert.equal(firstTab("?tab=voice"), "voice");
  assert.equal(firstTab("?tab=settings"), "home");
  assert.equal(firstTab(""), "home");
  assert.equal(hasTabParam("?tab=today"), true);
  assert.equal(hasTabParam("?tab="), false);
});

test("the update banner and the check's message in both languages", () => {
  assert.equal(updateBanner({ available: null, phase: "ready" }, false), null);
  assert.deepEqual(updateBanner({ available: "1.2.0", phase: "downloading" }, false),
    { text: "Downloading version 1.2.0. The app restarts by itself.", button: null });
  assert.deepEqual(updateBanner({ available: "1.2.0", phase: "downloading", waiting: "voice-note" }, false),
    { text: "Version 1.2.0 is downloaded. Corvessa restarts into it once the voice note has ended.", button: null });
  assert.deepEqual(updateBanner({ available: "1.2.0", phase: "downloading", waiting: "screen-recording" }, true),
    { text: "La version 1.2.0 est téléchargée. Corvessa redémarrera avec elle une fois l'enregistrement d'écran terminé.",
      button: null });
  assert.deepEqual(updateBanner({ available: "1.2.0", phase: "downloading", waiting: "toString" }, false),
    { text: "Downloading version 1.2.0. The app restarts by itself.", button: null });
  assert.deepEqual(updateBanner({ available: "1.2.0", phase: "failed" }, true),
    { text: "La mise à jour n'a pas été installée. Cette version continue de fonctionner.", button: "Réessayer" });
  assert.deepEqual(updateBanner({ available: "1.2.0", phase: "whatever" }, false),
    { text: "Version 1.2.0 is ready.", button: "Update and restart" });
  assert.equal(updateCheckMessage({ outcome: "newest" }, false, false), "This is the newest version.");
  assert.equal(updateCheckMessage({ outcome: "ready", version: "2.0" }, false, true), "La version 2.0 est prête.");
  assert.equal(updateCheckMessage({ outcome: "timeout" }, false, false),
    "The update server did not answer. Try again in a moment.");
  assert.equal(updateCheckMessage(null, true, false), "This did not work. Try again.");
});

test("the version line names the program's version and its engine's", () => {
  assert.equal(versionsLine("0.2.5", "0.1.0", false), "Version 0.2.5 · engine 0.1.0");
  assert.equal(versionsLine("0.2.5", "0.1.0", true), "Version 0.2.5 · moteur 0.1.0");
  assert.equal(versionsLine("0.2.5", null, false), "Version 0.2.5");
  assert.equal(versionsLine("", "0.1.0", false), "engine 0.1.0");
});

test("queue counts, notification heading and ages", () => {
  assert.equal(queueLine({ queued: 2, failed: 1 }), "2 queued · 1 failed");
  assert.equal(queueLine({ queued: 2, failed: 0 }), "2 queued");
  assert.equal(queueWaiting({ queued: 0, failed: 0 }), 0);
  assert.equal(notificationsHeading(0), "Notifications");
  assert.equal(notificationsHeading(3), "Notifications (3 unread)");
  const now = Date.parse("2026-01-02T00:00:00Z");
  for (const [at, want] of [
    ["2026-01-02T00:00:30Z", "now"], ["2026-01-01T23:58:31Z", "now"], ["2026-01-01T23:58:00Z", "2m"],
    ["2026-01-01T22:00:00Z", "2h"], ["2025-12-30T00:00:00Z", "3d"], ["not a date", ""],
  ]) assert.equal(notificationAge(at, now), want, at);
});

test("words, the focus timer and the add field's message", () => {
  assert.equal(wordCount("  "), 0);
  assert.equal(wordCount(" one  two\nthree "), 3);
  assert.equal(timerText(null, 0), "25:00");
  assert.equal(timerText({ active: true, started_ms: 0, planned_minutes: 25 }, 1), "25:00");
  assert.equal(timerText({ active: true, started_ms: 0, planned_minutes: 25 }, 1000), "24:59");
  assert.equal(timerText({ active: true, started_ms: 0, planned_minutes: 120 }, 0), "120:00");
  assert.equal(timerText({ active: true, started_ms: 0, planned_minutes: 1 }, 90000), "00:00");
  assert.equal(addMessage({ status: "saved" }), "Added");
  assert.equal(addMessage({ status: "queued" }), "Queued");
  assert.equal(addMessage({ status: "failed", error: "Too long" }), "Too long");
  assert.equal(addMessage(null, "Not signed in"), "Not signed in");
});

test("the site check, in its order of messages", () => {
  for (const [text, want] of [
    ["", null], ["*.example.org", null], ["Example.COM", null], ["a-b.c0.io", null],
    ["https://example.org", "Leave out https:// and type only the site name, like example.com."],
    ["example.org/path", "Leave out everything after the site name, like example.com."],
    ["example.org:8080", "Leave out the port and type only the site name, like example.com."],
    ["a.*.example.org", "A star may only come first, like *.example.com."],
    ["localhost", "Type the full site name, like example.com."],
    ["-a.example.org", "Type the full site name, like example.com."],
  ]) assert.equal(siteCheck(text), want, text);
  assert.equal(siteMessage("Call failed", "localhost", { error: "Status" }), "Call failed");
  assert.equal(siteMessage(null, "localhost", { error: "Status" }), "Type the full site name, like example.com.");
  assert.equal(siteMessage(null, "ok.io", { error: "Status" }), "Status");
  assert.equal(siteListFull({ sites: ["a.io", "b.io"], max: 2 }), true);
  assert.equal(siteListFull({ sites: ["a.io"], max: 2 }), false);
});

test("a refused settings change shows its words and goes back to the saved settings", async () => {
  const saved = { groups: { other: true }, default_project_id: null };
  const next = { groups: { other: false }, default_project_id: null };
  const run = async (save, load) => {
    const shown = [];
    const errors = [];
    await changeSettings(saved, next, { show: (s) => shown.push(s), fail: (e) => errors.push(e), save, load });
    return { shown, error: errors.at(-1) };
  };
  const kept = { groups: { other: true }, default_project_id: "p1" };
  assert.deepEqual(await run(() => Promise.reject("Could not save: the disk is full"), () => Promise.resolve(kept)),
    { shown: [next, kept], error: "Could not save: the disk is full" });
  assert.deepEqual(await run(() => Promise.reject("Could not save: the disk is full"), () => Promise.reject("gone")),
    { shown: [next, saved], error: "Could not save: the disk is full" });
  assert.deepEqual(await run(() => Promise.resolve(null), () => Promise.reject("not asked")), { shown: [next], error: null });
});

test("a refused tracking change shows its words and the status the app kept", async () => {
  const run = async (call, load) => {
    const shown = [];
    const errors = [];
    const taken = await answeredChange(call, { show: (s) => shown.push(s), fail: (e) => errors.push(e), load });
    return { taken, shown, error: errors.at(-1) };
  };
  const on = { settings: { enabled: true } };
  const off = { settings: { enabled: false } };
  assert.deepEqual(await run(Promise.resolve(on), () => Promise.reject("not asked")),
    { taken: true, shown: [on], error: null });
  assert.deepEqual(await run(Promise.reject("Could not save: the disk is full"), () => Promise.resolve(off)),
    { taken: false, shown: [off], error: "Could not save: the disk is full" });
  assert.deepEqual(await run(Promise.reject(new Error("x")), () => Promise.reject("gone")),
    { taken: false, shown: [], error: "This did not work. Try again." });
});
